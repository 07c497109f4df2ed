// gaugesh-stream: the finished console client over TCP.
#include <cstdio>

#include "clients/console.h"
#include "clients/session.h"
#include "wire/fd.h"

// Runs one session over a connected stream in the FINAL dialect, which prompts at once and accepts
// unsub.
int main()
{
    if (prepare_console() < 0)
        return 1;
    Fd conn{connect_to_server()};
    if (!conn.valid())
        return 1;
    std::printf("Connected to 127.0.0.1:%d (FINAL clean Zarn demo client)\n", METRIC_PORT);
    print_final_banner();

    ServerLink link{conn.get(), false, server_address(), {}};
    run_session(link, Dialect::FINAL);

    // run_session has already stopped the line editor, so the terminal's settings are restored.
    conn.reset();
    std::puts("\nDisconnected.");
    return 0;
}
