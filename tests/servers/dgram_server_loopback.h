// What the datagram server's unit tests send over: real loopback UDP in the test's own network.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/harness/harness.h"
#include "wire/fd.h"

// A sending socket and one receiving peer, as the server and its client.
struct Loopback {
    Fd server{udp_socket()};
    Fd peer{udp_socket()};
    sockaddr_in to_peer = local_address(peer.get());
};

// A loopback pair whose server socket hears of datagrams that met a closed port, as the
// server's does, and the address of a peer that has gone (its socket bound, then closed).
struct LoopbackWithGonePeer : Loopback {
    sockaddr_in gone{};
    bool ready()
    {
        int on = 1;
        if (::setsockopt(server.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) < 0)
            return false;
        gone = gone_peer();
        return true;
    }
    // Another address of a peer that has gone.
    static sockaddr_in gone_peer()
    {
        Fd closed{udp_socket()};
        return local_address(closed.get());
    }
};
