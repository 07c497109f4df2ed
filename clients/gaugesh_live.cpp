// gaugesh-live: shows what the server pushes while the user types.
#include <cstdio>

#include "clients/console.h"
#include "clients/session.h"
#include "wire/fd.h"

// Runs one LIVE session over a single connection; a failed console setup or connect exits with 1.
int main()
{
    if (prepare_console() < 0)
        return 1;
    Fd conn{connect_to_server()};
    if (!conn.valid())
        return 1;
    print_banner("127.0.0.1", "STRICT Zarn live client", "ping | get <metric> | sub <metric> <ms> | quit");

    // The link only borrows the descriptor: conn must stay open until run_session returns.
    ServerLink link{conn.get(), false, server_address(), {}};
    run_session(link, Dialect::LIVE);

    conn.reset();
    std::puts("\nDisconnected.");
    return 0;
}
