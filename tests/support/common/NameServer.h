#pragma once

#include <string>

#include "ChildProcess.h"
#include "Shell.h"

namespace testsupport {

class NetNamespace;

// A DNS server a test runs on `address` port 53 (UDP and TCP) inside `ns`, as a network's
// resolver (beyond its router or on its link). It answers A and AAAA questions from its records,
// which the test changes at any time (each question reads them afresh), and NXDOMAIN for a name
// it has none of. It can hold its answers back (each question waits, unanswered, until the test
// lets them go) and answer over UDP with the truncation bit only, so that a resolver asks again
// over TCP. Every question is logged as "query udp|tcp NAME A|AAAA". The destructor stops it.
class NameServer {
public:
    NameServer(const NetNamespace& ns, const std::string& address);
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // The records, one a line: "NAME A ADDRESS" or "NAME AAAA ADDRESS" (a name may have several;
    // "*.NAME" answers for every name below NAME).
    void setRecords(const std::string& lines);
    // Questions wait unanswered while held; letting go answers those waiting.
    void hold(bool held);
    // UDP questions get an empty answer with the truncation bit.
    void truncateUdp(bool truncated);

    // How many questions for `name` (any transport and type; `transport` "udp" or "tcp" to count
    // only those) arrived so far; waits until there are at least `count`.
    std::size_t queries(const std::string& name, const std::string& transport = "") const;
    bool waitForQueries(const std::string& name, std::size_t count, int timeoutMs = 20000,
                        const std::string& transport = "");

    // The text of a resolv.conf naming this server only.
    std::string resolvConf() const { return "nameserver " + serverAddress + "\n"; }
    const std::string& address() const { return serverAddress; }
    std::string log() const { return server.output(); }

private:
    std::string serverAddress;
    TempDir dir{"nameserver"};
    ChildProcess server;
};

}  // namespace testsupport
