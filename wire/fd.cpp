#include "wire/fd.h"

#include <fcntl.h>

#include <cerrno>

int open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Every descriptor below this one is open by now, so open takes this number.
        if (::open("/dev/null", O_RDWR) < 0)
            return -1;
    }
    return 0;
}
