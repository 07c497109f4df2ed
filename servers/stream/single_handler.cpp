/*
 * Serves one client, closing its descriptor on return; requests go unlogged.
 */
#include "servers/stream/handlers.h"

#include "servers/stream/answers.h"
#include "wire/fd.h"

namespace single {

void handle_client(int fd)
{
    Fd conn{fd};
    answer_until_closed(fd);
}

}  // namespace single
