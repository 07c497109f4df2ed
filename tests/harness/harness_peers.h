// Raw peers on 127.0.0.1:9999: scripted servers, and clients that speak frames and
// datagrams byte by byte. Every read has a deadline.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/harness/harness_bytes.h"
#include "tests/harness/harness_wait.h"

// A scripted TCP server on 127.0.0.1:9999 that accepts one client at a time.
struct ScriptedServer {
    int listener = -1;
    int conn = -1;
    ScriptedServer();
    ~ScriptedServer();
    // Accepts the next client within the deadline; false when none came.
    bool accept_client(int timeout_ms = DEADLINE_MS);
    // Ends the connection with a reset rather than an orderly close.
    void reset_client();
    // The next `n` bytes the client sent, as hex, within the deadline: fewer when fewer came.
    std::string take(std::size_t n, int timeout_ms = DEADLINE_MS);
};

// A scripted UDP server bound to 127.0.0.1:9999, or -1.
int udp_server_socket();

// Raw TCP peer connected to 127.0.0.1:9999, or -1.
int tcp_connect();
// The same from a chosen loopback source address (any of 127.0.0.0/8), or -1.
int tcp_connect_from(const char* source);
// A UDP socket bound to an ephemeral loopback port, or -1.
int udp_socket();
// A UDP socket bound to `port` of 127.0.0.1 (0: an ephemeral one), or -1.
int udp_socket_at(std::uint16_t port);
// A UDP socket bound to an ephemeral port of `address` (one of 127.0.0.0/8), or -1.
int udp_socket_on(const char* address);
sockaddr_in local_address(int sock);
// 127.0.0.1 at `port`: the server's address with another port.
sockaddr_in loopback_at(std::uint16_t port);

void send_bytes(int fd, const Bytes& bytes);
void send_datagram(int sock, const Bytes& bytes, const sockaddr_in& to);
// A whole message as the datagram programs send it: its header as one datagram, then its
// payload, when it has one, as a second.
void send_message_datagrams(int sock, const Bytes& message, const sockaddr_in& to);
// Reads exactly n bytes within the deadline; false when they did not all come.
bool read_bytes(int fd, std::size_t n, Bytes& out, int timeout_ms = DEADLINE_MS);
// Whether the stream peer closed (read returns 0 or a reset) within the deadline.
bool peer_closed(int fd, int timeout_ms = DEADLINE_MS);
// Whether nothing at all arrives on fd for `ms`.
bool silent_for(int fd, int ms);
// Receives one datagram within the deadline; false when none came.
bool recv_datagram_within(int sock, Bytes& out, int timeout_ms = DEADLINE_MS, sockaddr_in* from = nullptr);
// Reads one whole stream message within the deadline.
bool read_frame(int fd, std::uint8_t& type, Bytes& payload, int timeout_ms = DEADLINE_MS);
