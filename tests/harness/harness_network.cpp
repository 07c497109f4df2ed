// The test processes' main: it enters a private network before anything can start a thread.
#include "tests/harness/harness_network.h"

#include <signal.h>

#include <cstdlib>
#include <string_view>

namespace {

std::string g_network_problem = "not attempted";
bool g_private_network = false;

}  // namespace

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
        g_private_network = enter_private_network(
            {.root_inside = true,
             .refuse_user_namespace = std::getenv("GAUGE_TEST_NO_USER_NAMESPACE") ? "GAUGE_TEST_NO_USER_NAMESPACE is set" : nullptr},
            g_network_problem);
    ::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
