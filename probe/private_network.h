// A network namespace of the caller's own, with loopback up, where it may have port 9999
// whatever the host runs: for gauge-probe playing the server, and for every test process.
// Entered before any thread starts: unshare refuses a threaded caller.
#pragma once

#include <string>

struct PrivateNetwork {
    // Inside the user namespace the caller is root (uid 0), so the programs it runs keep the
    // namespace's network privilege (nft, ip); otherwise it keeps its own ids.
    bool root_inside = false;
    // When set, plays a kernel that refuses user namespaces (in a chroot, for one), to test
    // the way without them; the text says why they were refused.
    const char* refuse_user_namespace = nullptr;
};

// Enters the network: through a user namespace, or as root without one. False, saying why,
// when neither is possible.
bool enter_private_network(const PrivateNetwork& how, std::string& why);

// Brings up loopback in the current network namespace: after unshare(CLONE_NEWNET), which
// a test may do to start from a network no earlier test in its process has touched.
// False, saying why, when it cannot.
bool bring_loopback_up(std::string& why);
