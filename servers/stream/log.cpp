#include "servers/stream/log.h"

#include <cstdio>

void start_log()
{
    // Lines are written in batches, one write for all a turn has logged: every wait is
    // preceded by flush_log, so no line is held while the server sleeps.
    std::setvbuf(stdout, nullptr, _IOFBF, 0);
}

void flush_log()
{
    std::fflush(stdout);
}

void report_failure(const char* call)
{
    flush_log();
    std::perror(call);
}

void log_connected(const sockaddr_in& peer, PeerText text)
{
    if (::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr)
        text[0] = '\0';
    std::printf("[+] Connected from %s:%d\n", text.data(), ntohs(peer.sin_port));
}
