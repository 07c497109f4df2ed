// How a fuzz target reads its input: one byte at a time, each step taking what it needs,
// with zeros once the input is used up, so a short input is read as if padded.
#pragma once

#include <cstddef>
#include <cstdint>

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;

    bool empty() const { return at >= size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};
