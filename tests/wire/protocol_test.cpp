#include "wire/protocol.h"

#include "tests/harness/harness.h"

namespace {

Bytes header_bytes(MessageHeader h)
{
    std::uint8_t out[HEADER_SIZE];
    encode_header(h, out);
    return Bytes(out, out + HEADER_SIZE);
}

TEST(Header, EncodesTypeThenLengthHighByteFirstAndDecodesBack)
{
    struct Case {
        MessageHeader header;
        const char* bytes;
    } cases[] = {
        {{0x01, 0}, "01 00 00"},
        {{0x03, 3}, "03 00 03"},
        {{0xFF, 14}, "FF 00 0E"},
        {{0x06, 0x1234}, "06 12 34"},
        {{0x09, 0xFFFF}, "09 FF FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(header_bytes(c.header)), c.bytes);
        Bytes b = hex(c.bytes);
        MessageHeader back = decode_header(std::span<const std::uint8_t, HEADER_SIZE>(b.data(), HEADER_SIZE));
        EXPECT_EQ(back.type, c.header.type);
        EXPECT_EQ(back.length, c.header.length);
    }
}

TEST(Payloads, WorkedEncodings)
{
    std::uint8_t buf[PAYLOAD_CAPACITY];

    std::size_t n = encode_subscribe(buf, "cpu", 1000);
    EXPECT_EQ(to_hex(Bytes(buf, buf + n)), "03 63 70 75 00 00 03 E8");

    std::uint8_t value[VALUE_SIZE];
    encode_value(42.5, value);
    EXPECT_EQ(to_hex(Bytes(value, value + VALUE_SIZE)), "00 00 00 00 00 40 45 40");

    n = encode_push(buf, "cpu", 42.5);
    EXPECT_EQ(to_hex(Bytes(buf, buf + n)), "03 63 70 75 00 00 00 00 00 40 45 40");
}

TEST(Payloads, SubscribeAndPushRoundTrip)
{
    std::uint8_t buf[PAYLOAD_CAPACITY];
    std::size_t n = encode_subscribe(buf, "loadavg", 0xFFFFFFFFu);
    SubscribeRequest sub{};
    ASSERT_TRUE(decode_subscribe(std::span(buf, n), sub));
    EXPECT_EQ(sub.name, "loadavg");
    EXPECT_EQ(sub.interval_ms, 0xFFFFFFFFu);

    n = encode_push(buf, "memory", 55.25);
    PushMessage push{};
    ASSERT_TRUE(decode_push(std::span(buf, n), push));
    EXPECT_EQ(push.name, "memory");
    EXPECT_EQ(push.value, 55.25);
}

TEST(Payloads, ShorterThanTheirLayoutAreRefused)
{
    // Each is one byte short of what its own length byte promises, or empty.
    Bytes short_sub = hex("03 63 70 75 00 00 03");
    Bytes short_push = hex("03 63 70 75 00 00 00 00 00 40 45");
    SubscribeRequest sub{};
    PushMessage push{};
    double value = 7;
    EXPECT_FALSE(decode_subscribe(short_sub, sub));
    EXPECT_FALSE(decode_subscribe({}, sub));
    EXPECT_FALSE(decode_push(short_push, push));
    EXPECT_FALSE(decode_push({}, push));
    EXPECT_FALSE(decode_metric(hex("00 00 00 00 00 40 45"), value));
    EXPECT_EQ(value, 7);
}

TEST(Payloads, EncodersRefuseWhatDoesNotFit)
{
    std::uint8_t small[8];
    EXPECT_EQ(encode_subscribe(small, "memory", 1), 0u);  // needs 11
    EXPECT_EQ(encode_push(small, "cpu", 1.0), 0u);        // needs 12
    EXPECT_EQ(encode_subscribe(small, "cpu", 1), 8u);
}

TEST(Payloads, NameLengthByteIsLowEightBitsAndMatchesTheNameBytes)
{
    std::string long_name(300, 'x');
    std::uint8_t buf[PAYLOAD_CAPACITY];
    std::size_t n = encode_subscribe(buf, long_name, 5);
    EXPECT_EQ(buf[0], 300 & 0xFF);
    EXPECT_EQ(n, std::size_t{300 & 0xFF} + 5);
    SubscribeRequest sub{};
    ASSERT_TRUE(decode_subscribe(std::span(buf, n), sub));
    EXPECT_EQ(sub.interval_ms, 5u);
}

}  // namespace
