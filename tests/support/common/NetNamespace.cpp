#include "NetNamespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "Eventually.h"
#include "Shell.h"

namespace testsupport {

NetNamespace::NetNamespace(const std::string& prefix) : nsName(uniqueName(prefix)) {
    std::string output;
    if (run("ip netns add " + nsName, &output) != 0) {
        throw std::runtime_error("ip netns add " + nsName + " failed: " + output);
    }
    // Addresses are valid at once rather than tentative for a second or two, and no link-local
    // address of a test's own link is ever a duplicate of another.
    if (exec("ip link set lo up && sysctl -qw net.ipv6.conf.all.accept_dad=0 && "
             "sysctl -qw net.ipv6.conf.default.accept_dad=0",
             &output) != 0) {
        run("ip netns del " + nsName);
        throw std::runtime_error("lo up in " + nsName + " failed: " + output);
    }
}

NetNamespace::~NetNamespace() {
    // The namespace goes once the last of its processes has: they are killed until none is
    // left (a while at most; a killed child of the test that is not yet reaped no longer counts).
    run("i=0; while p=$(ip netns pids " + nsName + ") && [ -n \"$p\" ] && [ $i -lt 200 ]; do " +
        "kill -9 $p; sleep 0.05; i=$((i + 1)); done");
    run("ip netns del " + nsName);
    run("rm -rf /etc/netns/" + nsName);
}

bool NetNamespace::reaches(const std::string& address) const {
    return exec(
               "python3 -c 'import socket, sys\n"
               "s = socket.socket()\n"
               "s.settimeout(2)\n"
               "try:\n    s.connect((sys.argv[1], 9))\n"
               "except ConnectionRefusedError:\n    sys.exit(0)\n"
               "except OSError:\n    sys.exit(1)\n' " +
               shellQuote(address)) == 0;
}

int NetNamespace::exec(const std::string& command, std::string* output) const {
    return run("ip netns exec " + nsName + " sh -c " + shellQuote(command), output);
}

std::string NetNamespace::execOrFail(const std::string& command) const {
    std::string output;
    const int status = exec(command, &output);
    EXPECT_EQ(status, 0) << "in " << nsName << ": " << command << "\n" << output;
    return output;
}

void NetNamespace::execOrThrow(const std::string& command) const {
    std::string output;
    if (exec(command, &output) != 0) {
        throw std::runtime_error("in " + nsName + ": " + command + "\n" + output);
    }
}

void NetNamespace::waitForSettledLinks() const {
    // Exit status 0 once settled: no tentative address, and a link-local address on every link
    // of type Ethernet (1) that is up (IFF_UP) with its carrier, IPv6 on and making addresses.
    const std::string settled =
        "[ -z \"$(ip -6 addr show tentative)\" ] || exit 1; "
        "for d in /sys/class/net/*; do n=${d##*/}; c=/proc/sys/net/ipv6/conf/$n; "
        "[ \"$(cat $d/type)\" = 1 ] && [ \"$(cat $c/disable_ipv6 2>/dev/null)\" = 0 ] && "
        "[ \"$(cat $c/addr_gen_mode 2>/dev/null)\" != 1 ] && "
        "[ $(($(cat $d/flags) & 1)) = 1 ] && [ \"$(cat $d/carrier 2>/dev/null)\" = 1 ] || "
        "continue; "
        "[ -n \"$(ip -6 addr show dev $n scope link)\" ] || exit 1; done";
    if (!eventually([&] { return exec(settled) == 0; }, std::chrono::seconds(10))) {
        std::string state;
        exec("ip -6 addr; ip link", &state);
        ADD_FAILURE() << "the links of " << nsName << " did not settle:\n" << state;
    }
}

NetNamespace::Enter::Enter(const NetNamespace& ns) {
    previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (previous < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        const int error = errno;
        if (target >= 0) ::close(target);
        if (previous >= 0) ::close(previous);
        throw std::system_error(error, std::generic_category(), "setns " + ns.name());
    }
    ::close(target);
}

NetNamespace::Enter::~Enter() {
    ::setns(previous, CLONE_NEWNET);
    ::close(previous);
}

void makeVethPair(const std::string& nameA, const NetNamespace* nsA, const std::string& nameB,
                  const NetNamespace* nsB) {
    runOrFail("ip link add " + nameA + " type veth peer name " + nameB);
    if (nsA != nullptr) runOrFail("ip link set " + nameA + " netns " + nsA->name());
    if (nsB != nullptr) runOrFail("ip link set " + nameB + " netns " + nsB->name());
}

void makeUpVethPair(const std::string& name, const std::string& peer,
                    const std::vector<std::string>& addresses, int index) {
    if (index != 0) {
        runOrFail("ip link add " + name + " index " + std::to_string(index) +
                  " type veth peer name " + peer);
    } else {
        makeVethPair(name, nullptr, peer, nullptr);
    }
    for (const std::string& address : addresses) {
        runOrFail("ip addr add " + address + " dev " + name);
    }
    runOrFail("ip link set " + name + " up");
    runOrFail("ip link set " + peer + " up");
}

}  // namespace testsupport
