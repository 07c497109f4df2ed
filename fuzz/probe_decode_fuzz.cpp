// The prober's own decoders, which take whatever a peer under test sends: a stream cut into
// frames, and messages and datagrams put into words for a trace. Every frame found must lie
// inside the input, the frames must take exactly the bytes they claim, and describing any
// bytes must neither read past them nor fail.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "probe/decode.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    std::vector<FrameView> frames;
    std::size_t used = split_frames(input, frames);
    FUZZ_CHECK(used <= size);
    std::size_t at = 0;
    for (const auto& f : frames) {
        FUZZ_CHECK(f.payload.data() == data + at + 3);
        FUZZ_CHECK(f.payload.size() == f.length);
        FUZZ_CHECK(f.type == data[at]);
        at += 3 + f.length;
        std::string words = describe_message(f.type, f.payload);
        FUZZ_CHECK(!words.empty());
    }
    FUZZ_CHECK(at == used);
    // What is left is less than one whole frame.
    if (size - used >= 3)
        FUZZ_CHECK(size - used - 3 < static_cast<std::size_t>(data[used + 1] << 8 | data[used + 2]));
    FUZZ_CHECK(!describe_stream(input).empty());
    FUZZ_CHECK(!describe_datagram(input).empty());
    // Every byte of the input in its own datagram-sized piece, as a receiver might get them.
    for (std::size_t cut = 0; cut < size && cut < 64; cut += 3)
        (void)describe_datagram(input.subspan(cut, size - cut < 3 ? size - cut : 3));
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string shown = escaped(text, 200);
    for (unsigned char c : shown)
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    FUZZ_CHECK(!hex_of(input, 16).empty());
    return 0;
}
