// The test processes' main: it enters a private network before anything can start a thread.
#include "tests/harness/harness_network.h"

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

std::string g_network_problem = "not attempted";
bool g_private_network = false;

bool write_file(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

// A user namespace makes the network namespace possible without privilege; inside it
// loopback starts down and has to be brought up. Where the kernel refuses user namespaces
// (in a chroot, for one), root makes the network namespace alone. `refuse_user` plays
// such a kernel.
bool enter_private_network(bool refuse_user, std::string& why)
{
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::string user_refused = "GAUGE_TEST_NO_USER_NAMESPACE is set";
    if (!refuse_user) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
            write_file("/proc/self/setgroups", "deny");
            if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
                !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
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

}  // namespace

bool bring_loopback_up(std::string& why)
{
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0);
    if (!up)
        why = std::string("bringing loopback up: ") + std::strerror(errno);
    if (sock >= 0)
        ::close(sock);
    return up;
}


bool running_under_ci()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

bool have_private_network(std::string* why)
{
    if (why)
        *why = g_network_problem;
    return g_private_network;
}

int main(int argc, char** argv)
{
    // Before gtest or anything else can start a thread: unshare refuses a threaded caller.
    // GAUGE_TEST_NO_NAMESPACE plays a machine that cannot make one, to test what a skip does;
    // GAUGE_TEST_NO_USER_NAMESPACE one that refuses user namespaces only.
    if (std::getenv("GAUGE_TEST_NO_NAMESPACE") != nullptr)
        g_network_problem = "GAUGE_TEST_NO_NAMESPACE is set";
    else
        g_private_network = enter_private_network(std::getenv("GAUGE_TEST_NO_USER_NAMESPACE") != nullptr,
                                                  g_network_problem);
    ::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
