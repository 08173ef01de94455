#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/FilterRules.h"
#include "host/HostJournal.h"

// The kill switch's packet filter: the daemon's own nftables table (FilterRules.h), recorded in
// the journal before it is first made, made anew from the host's addresses now at every hold,
// in one transaction. What takes it away is the restore's (HostRestore.h): the journal's entry
// names it. Not thread-safe: the handler calls it with mt held.
class PacketFilter {
public:
    // Runs one nftables transaction: "" when it was made, else why not.
    using Runner = std::function<std::string(const std::string& script)>;
    // The host's addresses now, every link's; false when they cannot be read.
    using Addresses = std::function<bool(std::vector<filterrules::HostAddress>&)>;

    PacketFilter(HostJournal& journal, Runner run, Addresses addresses,
                 std::function<void(const std::string&)> notice);
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    // What passes beside the links' own: the tunnel's devices (none while OpenVPN reconnects),
    // the configuration's split routes, servers of programs that cannot mark their sockets.
    void setTunnels(const std::vector<int>& indexes) { input.tunnels = indexes; }
    void setOwnRoutes(const std::vector<filterrules::Network>& routes) { input.ownRoutes = routes; }
    void setServers(const std::vector<filterrules::ServerPort>& servers) {
        input.servers = servers;
    }

    // Holds the host, or holds it again after a change of the network or of the tunnel: the
    // table recorded (once), then replaced whole with one built from the host's addresses now
    // (none passes on a link when they cannot be read). True when the table is in place; false,
    // with a notice, when it could not be recorded (nothing is then made) or made.
    bool hold();
    // The journal's record of the table.
    static HostChange change();
    // The decisions the last hold made the kernel's.
    const filterrules::FilterRules& rules() const { return applied; }

private:
    HostJournal& journal;
    Runner run;
    Addresses addresses;
    std::function<void(const std::string&)> notice;
    filterrules::FilterInput input;
    filterrules::FilterRules applied;
};

// One transaction through libnftables in the calling thread's network namespace: "" when it was
// made, else nftables' error text. Any thread; serialised within the process.
std::string runNftables(const std::string& script);
// The addresses of the host's links (getifaddrs); false when they cannot be read. Any thread.
bool hostAddresses(std::vector<filterrules::HostAddress>& addresses);
