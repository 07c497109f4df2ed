// gaugesh-stream: the finished console client over TCP.
#include <cstdio>

#include "clients/console.h"
#include "clients/session.h"
#include "wire/fd.h"

// Runs one session in the FINAL dialect; once run_session returns, the exit status is 0.
int main()
{
    if (prepare_console() < 0)
        return 1;
    Fd conn{connect_to_server()};
    if (!conn.valid())
        return 1;
    print_final_banner("127.0.0.1");

    ServerLink link{conn.get(), false, server_address(), {}};
    run_session(link, Dialect::FINAL);

    // Released before the message, not at scope end.
    conn.reset();
    std::puts("\nDisconnected.");
    return 0;
}
