// Putting the host back from the journal of host changes: in which order, what is dropped and
// why, what stays pending and what the front end is told.
#include "host/HostRestore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/HostRoutes.h"
#include "host/KillSwitch.h"

namespace {

long long wallClock() { return static_cast<long long>(::time(nullptr)); }

}  // namespace

HostRestore::HostRestore(RouteTable& table, HostSettings& settings, HostJournal& journal,
                         std::function<void(const std::string&)> notice,
                         std::function<void(const std::string&)> log)
    : table(table),
      settings(settings),
      journal(journal),
      notice(std::move(notice)),
      log(std::move(log)),
      restorePending(!journal.changes().empty()) {}

bool HostRestore::undo(const HostChange& change) {
    switch (change.kind) {
        case HostChange::Kind::DefaultRoute:
            return settings.putBackDefaultRoute(change.address, change.number, change.metric);
        case HostChange::Kind::Dns:
            return settings.setDns(change.name, change.servers);
        case HostChange::Kind::RemovedRoute:
            return undoRemoved(change);
        case HostChange::Kind::HeldRoute: {
            const int error = table.remove(change.address);
            // Gone already, or with its interface (a piece of a tunnel that is gone).
            if (error != 0 && error != ESRCH && error != ENODEV) {
                log("Cannot remove " + change.describe() + " now: " + std::strerror(error));
                return false;
            }
            return true;
        }
        case HostChange::Kind::Route:
            return settings.removeRoute(change.address, change.mask, change.gateway);
        case HostChange::Kind::Pin: {
            const int error = undoPin(table, change);
            if (error != 0) {
                log("Cannot remove " + change.describe() + " now: " + std::strerror(error));
            }
            return error == 0;
        }
        case HostChange::Kind::Mirror:
            return settings.removeMirror(change.name);
        case HostChange::Kind::TakenRoute:
            return settings.addRoute(change.address, change.mask, change.gateway, change.number,
                                     change.metric);
        case HostChange::Kind::PacketFilter:
            return settings.removePacketFilter(change.name);
    }
    return false;
}

bool HostRestore::undoRemoved(const HostChange& change) {
    // A network that went took its routes with it: they are not put back onto the next one.
    if (!table.hasNetwork(change.address)) {
        log("Dropped " + change.describe() + ": its network is gone");
        return true;
    }
    std::vector<DefaultRoute> now;
    if (!table.defaults(now)) {
        log("Cannot add back " + change.describe() + " now: the routing table cannot be read");
        return false;
    }
    const std::vector<HostChange> recorded = journal.changes();
    const auto isRecorded = [&](const std::string& text) {
        return std::any_of(recorded.begin(), recorded.end(), [&](const HostChange& entry) {
            return entry.kind == HostChange::Kind::RemovedRoute && entry.address == text;
        });
    };
    RoutePath way;
    hostroutes::firstHop(change.address, way.gateway, way.interfaceIndex);
    // Routes of its family and prefix on its link that were not there when it was recorded:
    // through its own gateway, OpenVPN's copy of it ("default via GW dev IF", made at its exit
    // without the route's protocol, source or metric), which goes once it is back; through
    // another gateway, the network's own newer route, which it must not shadow.
    std::vector<std::string> copies;
    const bool present = std::any_of(now.begin(), now.end(), [&](const DefaultRoute& route) {
        return route.text == change.address;
    });
    for (const DefaultRoute& route : now) {
        RoutePath other;
        if (route.text == change.address || isRecorded(route.text) ||
            hostroutes::familyOf(route.text) != hostroutes::familyOf(change.address) ||
            hostroutes::prefixOf(route.text) != hostroutes::prefixOf(change.address) ||
            !hostroutes::firstHop(route.text, other.gateway, other.interfaceIndex) ||
            other.interfaceIndex != way.interfaceIndex) {
            continue;
        }
        if (other.gateway == way.gateway) {
            copies.push_back(route.text);
        } else if (!present && route.expiresIn == 0) {
            log("Dropped " + change.describe() + ": the network put " + table.describe(route.text) +
                " in its place");
            return true;
        }
    }
    int error = 0;
    // An advertised route comes back with the life it has left, never for good.
    long long expiresIn = 0;
    if (change.metric != 0) {
        expiresIn = std::max(1LL, change.metric - wallClock());
    }
    hostroutes::Restore outcome = table.restore(change.address, expiresIn, error);
    if (outcome == hostroutes::Restore::Failed && error == EEXIST && !copies.empty()) {
        // A copy of its metric holds its place: the copy goes, the route comes back.
        for (const std::string& copy : copies) {
            table.remove(copy);
        }
        outcome = table.restore(change.address, expiresIn, error);
        copies.clear();
    }
    switch (outcome) {
        case hostroutes::Restore::Added:
        case hostroutes::Restore::Present:
            for (const std::string& copy : copies) {
                if (table.remove(copy) == 0) {
                    log("Removed OpenVPN's copy of " + change.describe() + ": " +
                        table.describe(copy));
                }
            }
            return true;
        case hostroutes::Restore::Unreachable:
            // The host is on another network now: its own routes are not to be fought.
            log("Dropped " + change.describe() + ": its gateway is not reachable (" +
                std::strerror(error) + ")");
            return true;
        case hostroutes::Restore::Failed:
            log("Cannot add back " + change.describe() + " now: " +
                (error == EEXIST ? "another route of its metric holds its place"
                                 : std::strerror(error)));
            return false;
    }
    return false;
}

void HostRestore::forgetGoneNetworks() {
    std::vector<HostChange> gone;
    for (const HostChange& change : journal.changes()) {
        if (change.kind == HostChange::Kind::RemovedRoute && !table.hasNetwork(change.address)) {
            log("Dropped " + change.describe() + ": its network is gone");
            gone.push_back(change);
        }
    }
    if (!gone.empty()) {
        journal.removeAll(gone);
    }
}

const std::vector<HostChange::Kind>& putBackOrder() {
    static const std::vector<HostChange::Kind> order = {
        // What the session added on top of the host's table: the front end's routes, and the
        // routes it had removed come back.
        HostChange::Kind::Route, HostChange::Kind::TakenRoute,
        // The host's own defaults, while the kill switch still holds: they are back before it
        // lets go.
        HostChange::Kind::RemovedRoute,
        // The kill switch's pins and the tunnel's pieces, then its packet filter: the host opens
        // only once every route is back.
        HostChange::Kind::Pin, HostChange::Kind::HeldRoute, HostChange::Kind::PacketFilter,
        // Default routes of an earlier version's journal, the tunnel's mirror, the DNS servers.
        HostChange::Kind::DefaultRoute, HostChange::Kind::Mirror, HostChange::Kind::Dns};
    return order;
}

void HostRestore::undoRecorded(HostChange::Kind kind) { putBack(journal.changes(), kind, false); }

void HostRestore::undoAll() {
    for (const HostChange::Kind kind : putBackOrder()) {
        undoRecorded(kind);
    }
}

void HostRestore::putBack(const std::vector<HostChange>& changes, HostChange::Kind kind,
                          bool replaying) {
    const long long now = wallClock();
    std::vector<HostChange> done;
    for (const HostChange& change : undoOrder(changes)) {
        if (change.kind != kind) {
            continue;
        }
        const std::string because = notPutBackBecause(change, changes, now);
        if (!because.empty()) {
            log("Dropped " + change.describe() + ": " + because);
        } else if (undo(change)) {
            if (replaying) {
                log("Put back " + change.describe());
            }
        } else {
            log("Could not put back " + change.describe() +
                ": it stays recorded, retried when the network changes");
            continue;
        }
        if (replaying) {
            journal.remove(change);
        } else {
            done.push_back(change);
        }
    }
    if (!done.empty()) {
        journal.removeAll(done);
    }
}

void HostRestore::retryPending() {
    undoAll();
    reportPending(false);
}

void HostRestore::reportPending(bool connectionEnded) {
    const std::vector<HostChange> left = journal.changes();
    if (!left.empty()) {
        // Told at the end of a connection, and when changes first become pending; each named.
        if (connectionEnded || !restorePending) {
            std::string which;
            for (std::size_t i = 0; i < left.size() && i < 4; ++i) {
                which += (i == 0 ? ": " : "; ") + left[i].describe();
            }
            if (left.size() > 4) {
                which += "; and " + std::to_string(left.size() - 4) + " more";
            }
            notice("Host not yet restored: " + std::to_string(left.size()) +
                   " change(s) still recorded, put back when the network allows" + which);
        }
    } else if (restorePending) {
        // Once, when the last pending change is back.
        notice("Host restored");
    }
    restorePending = !left.empty();
}

void HostRestore::replay(const std::vector<HostChange>& changes) {
    for (const HostChange::Kind kind : putBackOrder()) {
        putBack(changes, kind, true);
    }
}

void HostRestore::replayLeftover(const std::string& directory, RouteTable& table,
                                 HostSettings& settings) {
    std::vector<HostChange> changes;
    if (!HostJournal::readLeftover(directory, changes)) {
        return;
    }
    writeLog("Host journal of an earlier run: putting back " + std::to_string(changes.size()) +
             " change(s)");
    HostJournal journal(directory);
    HostRestore(table, settings, journal, writeLog).replay(changes);
}

std::vector<HostChange> undoOrder(const std::vector<HostChange>& changes) {
    std::vector<HostChange> order(changes.rbegin(), changes.rend());
    const auto sameSweep = [](const HostChange& a, const HostChange& b) {
        return a.kind == HostChange::Kind::RemovedRoute &&
               b.kind == HostChange::Kind::RemovedRoute && a.number == b.number;
    };
    for (auto run = order.begin(); run != order.end();) {
        auto end = run + 1;
        while (end != order.end() && sameSweep(*run, *end)) {
            ++end;
        }
        std::reverse(run, end);
        run = end;
    }
    return order;
}

bool isSupersededRoute(const HostChange& change, const std::vector<HostChange>& changes) {
    if (change.kind != HostChange::Kind::RemovedRoute) {
        return false;
    }
    return std::any_of(changes.begin(), changes.end(), [&](const HostChange& other) {
        return other.kind == HostChange::Kind::RemovedRoute && other.number > change.number &&
               other.metric == 0 && hostroutes::shareInterface(other.address, change.address);
    });
}

std::string notPutBackBecause(const HostChange& change, const std::vector<HostChange>& changes,
                              long long now) {
    if (change.kind != HostChange::Kind::RemovedRoute) {
        return "";
    }
    if (change.isNewRoute() && change.metric != 0) {
        return "it appeared during the session with an expiry; its router's next advertisement "
               "brings it back";
    }
    if (change.metric != 0 && change.metric <= now) {
        return "its lifetime has run out";
    }
    if (isSupersededRoute(change, changes)) {
        return "the network put a newer one in place";
    }
    return "";
}
