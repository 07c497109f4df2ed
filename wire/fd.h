// Descriptors: one owner for each socket, and the three standard ones kept in their places.
#pragma once

#include <unistd.h>

#include <utility>

// A descriptor with one owner: closes once when it goes out of scope, moves but never copies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held now, if any. Never retries close on EINTR: on Linux
    // the descriptor is released either way, and a retry could close someone else's.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no socket
// opened later can take a standard descriptor's number and be read as input or written
// as output. Call it first in main. Prints nothing; returns 0, or -1 when open failed.
[[nodiscard]] int open_standard_descriptors();
