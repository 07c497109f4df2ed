// gaugesh-dgram: the finished console client over UDP. The socket is neither bound nor
// connected: it gets a local port with its first send, and only the server's datagrams count.
#include <sys/socket.h>

#include <cstdio>

#include "clients/console.h"
#include "clients/session.h"
#include "wire/fd.h"

int main()
{
    if (prepare_console() < 0)
        return 1;
    Fd sock{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (!sock.valid()) {
        std::perror("socket");
        return 1;
    }
    print_final_banner("UDP 127.0.0.1");

    ServerLink link{sock.get(), true, server_address(), {}};
    run_session(link, Dialect::FINAL);

    sock.reset();
    std::puts("\nDisconnected.");
    return 0;
}
