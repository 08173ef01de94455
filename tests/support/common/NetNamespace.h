#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A named network namespace (`ip netns add`) with `lo` up, unique to this test run.
// The destructor kills every process left in it and deletes it, also when a test failed.
class NetNamespace {
public:
    explicit NetNamespace(const std::string& prefix = "qt");
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return nsName; }

    // Runs a shell command inside the namespace (`ip netns exec`); returns its exit status.
    int exec(const std::string& command, std::string* output = nullptr) const;
    // `exec`, failing the current test when the status is not 0.
    std::string execOrFail(const std::string& command) const;
    // `exec`, throwing std::runtime_error with the output when the status is not 0 (for set-up
    // outside a test's body, and for benchmarks).
    void execOrThrow(const std::string& command) const;
    // Whether a real packet from the namespace reaches `address` (IPv4): a TCP connection attempt
    // to port 9, where nobody listens, is answered (refused) only when it arrived; one that is
    // not answered within 2 s, or cannot leave, does not reach it.
    bool reaches(const std::string& address) const;

    // Waits (up to 10 s, failing the current test after that) until what the kernel adds to
    // the namespace's links on its own has come, so that a snapshot of its addresses or tables
    // taken then is not changed by the kernel later: each Ethernet-like link that is up with its
    // carrier has its IPv6 link-local address (with its routes, fe80::/64 and the address's
    // local one), unless IPv6 makes none there, and no address is tentative. The namespace's
    // links skip duplicate address detection (it is off for every link made in or moved into
    // it), so what is left to wait for is the kernel's word on a new carrier, which comes late
    // on a busy machine.
    void waitForSettledLinks() const;

    // Moves the calling thread into the namespace until destroyed; threads and processes it
    // starts meanwhile are born in the namespace too. Not for use across threads.
    class Enter {
    public:
        explicit Enter(const NetNamespace& ns);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        int previous;
    };

private:
    std::string nsName;
};

// A veth pair in the calling thread's namespace, both ends up, with `addresses` ("10.9.0.1/24")
// on `name`, and `name` given the kernel interface index `index` unless it is 0. Fails the
// current test when a command fails.
void makeUpVethPair(const std::string& name, const std::string& peer,
                    const std::vector<std::string>& addresses, int index = 0);

// A veth pair joining two namespaces (either may be null for the host side), removed with them.
void makeVethPair(const std::string& nameA, const NetNamespace* nsA, const std::string& nameB,
                  const NetNamespace* nsB);

}  // namespace testsupport
