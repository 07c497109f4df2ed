#include "servers/common/bound_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "wire/fd.h"
#include "wire/protocol.h"

int open_bound_socket(int type)
{
    Fd sock{::socket(AF_INET, type, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return -1;
    }
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(METRIC_PORT), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        return -1;
    }
    return sock.release();
}
