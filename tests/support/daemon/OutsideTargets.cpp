/*
 * Runs a catcher in the internet namespace and a probe in the client's, both Python scripts
 * started as child processes, and reads back what the catcher counted. listen() puts the addresses
 * on that namespace's loopback and must run before startProbe(), or early datagrams have nowhere
 * to go. The catcher rewrites a counts file that counts() parses into a map keyed "tunnel
 * <address>" or "leak <address>". Callers take one such map as a moment, and arrived(), allLeak()
 * and report() subtract it from a fresh read.
 */
#include "OutsideTargets.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "Eventually.h"

namespace testsupport {

namespace {

// Both the catcher's binds and the probe's sends use this one port; it is text because it travels
// as a command-line argument.
const char* const kPort = "9998";

// The catcher: binds each address (from the fourth argument on) to the port, counts what arrives
// by kind and address, and writes the counts to the file (the first argument) whenever they
// changed, at most every 20 ms, replacing it whole.
const char* const kCatcher =
    "import os, selectors, socket, sys, time\n"
    "out, tunnel4, tunnel6, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
    "selector = selectors.DefaultSelector()\n"
    "for address in sys.argv[5:]:\n"
    "    s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET,\n"
    "                      socket.SOCK_DGRAM)\n"
    "    s.bind((address, port))\n"
    "    s.setblocking(False)\n"
    "    selector.register(s, selectors.EVENT_READ, address)\n"
    "counts = {}\n"
    "written = 0\n"
    "dirty = True\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    for key, _ in selector.select(0.02):\n"
    "        while True:\n"
    "            try:\n"
    "                data, peer = key.fileobj.recvfrom(64)\n"
    "            except BlockingIOError:\n"
    "                break\n"
    "            prefix = tunnel6 if ':' in peer[0] else tunnel4\n"
    "            kind = 'tunnel' if peer[0].startswith(prefix) else 'leak'\n"
    "            name = kind + ' ' + key.data\n"
    "            counts[name] = counts.get(name, 0) + 1\n"
    "            dirty = True\n"
    "    if dirty and time.monotonic() - written >= 0.02:\n"
    "        with open(out + '.new', 'w') as f:\n"
    "            for name, n in counts.items():\n"
    "                f.write(name + ' ' + str(n) + '\\n')\n"
    "        os.replace(out + '.new', out)\n"
    "        written = time.monotonic()\n"
    "        dirty = False\n";

// The probe: a datagram to each address (from the second argument on) in turn, every two
// milliseconds; "sent" every hundred rounds.
const char* const kProbe =
    "import socket, sys, time\n"
    "port = int(sys.argv[1])\n"
    "targets = [(a, socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET,\n"
    "                             socket.SOCK_DGRAM)) for a in sys.argv[2:]]\n"
    "n = 0\n"
    "while True:\n"
    "    for address, s in targets:\n"
    "        try:\n"
    "            s.sendto(b'probe', (address, port))\n"
    "        except OSError:\n"
    "            pass\n"
    "    n += 1\n"
    "    if n % 100 == 0:\n"
    "        print('sent', flush=True)\n"
    "    time.sleep(0.002)\n";

std::size_t since(const OutsideTargets::Counts& now, const OutsideTargets::Counts& before,
                  const std::string& name) {
    const auto at = now.find(name);
    const auto was = before.find(name);
    return (at == now.end() ? 0 : at->second) - (was == before.end() ? 0 : was->second);
}

}  // namespace

OutsideTargets::OutsideTargets(std::vector<std::string> addresses, std::string tunnelPrefix,
                               std::string tunnelIPv6Prefix)
    : addresses(std::move(addresses)),
      tunnelPrefix(std::move(tunnelPrefix)),
      tunnelIPv6Prefix(std::move(tunnelIPv6Prefix)) {}

void OutsideTargets::listen(const NetNamespace& internet) {
    std::string add;
    for (const std::string& address : addresses) {
        // IPv4 addresses get a /32 and IPv6 a /128, so each is a single host; "nodad" skips
        // duplicate address detection, which lets the IPv6 address be bound at once instead of
        // staying tentative.
        add += address.find(':') == std::string::npos
                   ? "ip addr add " + address + "/32 dev lo && "
                   : "ip -6 addr add " + address + "/128 dev lo nodad && ";
    }
    // Each command ends in "&&", so the trailing "true" completes the chain, and the chain stops
    // at the first failing add. With no addresses, only "true" runs.
    internet.execOrFail(add + "true");
    // This order matches the script's sys.argv: counts file, IPv4 prefix, IPv6 prefix, port, then
    // the addresses from sys.argv[5] on.
    std::vector<std::string> argv = {
        "/usr/bin/python3", "-c", kCatcher, logs.file("counts"), tunnelPrefix,
        tunnelIPv6Prefix,   kPort};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    catcher.start(argv, logs.file("catcher"), &internet);
    ASSERT_TRUE(catcher.waitForOutput("ready", 10000)) << catcher.output();
}

void OutsideTargets::startProbe(const NetNamespace& client) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kProbe, kPort};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    probe.start(argv, logs.file("probe"), &client);
}

bool OutsideTargets::probeSends(std::size_t hundreds) {
    // Each "sent" line marks 100 rounds, and each round sends one datagram to every address. With
    // 3 addresses and `hundreds` = 2, that is at least 600 more send attempts. Failed sends are
    // swallowed, so this counts attempts, not deliveries.
    const std::size_t now = countOf(probe.output(), "sent");
    return eventually([&] { return countOf(probe.output(), "sent") >= now + hundreds; },
                      std::chrono::seconds(30));
}

OutsideTargets::Counts OutsideTargets::counts() const {
    Counts counts;
    // The catcher writes a ".new" file and renames it over this one, so a read sees one whole
    // version, never a half-written one.
    std::istringstream lines(readFile(logs.file("counts")));
    std::string kind;
    std::string address;
    std::size_t count = 0;
    while (lines >> kind >> address >> count) {
        counts[kind + " " + address] = count;
    }
    return counts;
}

std::vector<std::string> OutsideTargets::arrived(const std::string& kind,
                                                 const Counts& from) const {
    const Counts now = counts();
    std::vector<std::string> reached;
    // The result follows the constructor's order of addresses, not the map's sorted order.
    for (const std::string& address : addresses) {
        if (since(now, from, kind + " " + address) > 0) {
            reached.push_back(address);
        }
    }
    return reached;
}

bool OutsideTargets::allLeak(const std::vector<std::string>& which, const Counts& from) {
    return eventually(
        [&] {
            // The counts file changes at most every 20 ms, so a count seen here can lag the
            // datagram's arrival by up to that much.
            const Counts now = counts();
            for (const std::string& address : which) {
                if (since(now, from, "leak " + address) == 0) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
}

std::string OutsideTargets::report(const Counts& from) const {
    const Counts now = counts();
    std::string text;
    for (const std::string& address : addresses) {
        text += address + ": " + std::to_string(since(now, from, "tunnel " + address)) +
                " through the tunnel, " + std::to_string(since(now, from, "leak " + address)) +
                " in the clear\n";
    }
    return text;
}

}  // namespace testsupport
