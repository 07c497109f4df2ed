/*
 * Gives the calling process a network namespace with loopback running. enter_private_network first
 * asks for a user and a network namespace together and writes the id maps; if that unshare is
 * refused, or the caller asks to act as if it were, it tries the network namespace alone. Both
 * ways end in bring_loopback_up. A failure after the first unshare succeeds is final and does not
 * lead to the second way.
 */
#include "probe/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool write_map(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace

bool bring_loopback_up(std::string& why)
{
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the flags first so that setting IFF_UP keeps the others.
    bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0);
    if (!up)
        why = std::string("bringing loopback up: ") + std::strerror(errno);
    if (sock >= 0)
        ::close(sock);
    return up;
}

// A user namespace makes the network namespace possible without privilege; inside it
// loopback starts down and has to be brought up. Where the kernel refuses user namespaces,
// root makes the network namespace alone.
bool enter_private_network(const PrivateNetwork& how, std::string& why)
{
    // Read before unshare: in a new user namespace with no map yet, getuid no longer gives the
    // caller's id.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::string user_refused = how.refuse_user_namespace ? how.refuse_user_namespace : "";
    if (!how.refuse_user_namespace) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            std::string inside_uid = how.root_inside ? "0" : std::to_string(uid);
            std::string inside_gid = how.root_inside ? "0" : std::to_string(gid);
            // An unprivileged process may write gid_map only after setgroups is denied.
            write_map("/proc/self/setgroups", "deny");
            // Each line is inside id, outside id, count: uid 1000 with root_inside gives "0 1000
            // 1".
            if (!write_map("/proc/self/uid_map", inside_uid + " " + std::to_string(uid) + " 1\n") ||
                !write_map("/proc/self/gid_map", inside_gid + " " + std::to_string(gid) + " 1\n")) {
                why = "cannot write the user namespace's id maps";
                return false;
            }
            return bring_loopback_up(why);
        }
        user_refused = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
    }
    if (::unshare(CLONE_NEWNET) < 0) {
        why = user_refused + ", and without a user namespace unshare(CLONE_NEWNET): " + std::strerror(errno) +
              " (only root may)";
        return false;
    }
    return bring_loopback_up(why);
}
