#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/Utilities.h"
#include "host/HostJournal.h"
#include "host/RouteTable.h"

// Putting the host back: what the journal holds is undone in one order, the same at the end of a
// session, on a retry and at the start-up replay (putBackOrder below: kind by kind, newest first
// within a kind), each change forgotten once it is back; what cannot be put back now stays
// recorded, pending, and is retried when the network changes. Default routes and the host routes to
// the servers go through the routing table (RouteTable.h); the rest through HostSettings below. Not
// thread-safe: the handler calls it with mt held, the start-up replay before any request is
// served.

// What the daemon puts back besides the kill switch's routes: the routes of the front end's
// requests and the default routes of an earlier version's journal (through the routing table),
// DNS servers, mirrors (through the network library) and the packet filter. Each call: true when
// the setting is back (or was already).
class HostSettings {
public:
    virtual ~HostSettings() = default;
    // Adds the default route via `gateway` on interface `index` with `metric` (a journal of an
    // earlier version: the kill switch of today records the kernel's route).
    virtual bool putBackDefaultRoute(const std::string& gateway, long long index,
                                     long long metric) = 0;
    // Makes `servers` (comma-separated; empty: automatic) the DNS servers of `adapter`.
    virtual bool setDns(const std::string& adapter, const std::string& servers) = 0;
    // Removes the route the daemon added to `destination`/`mask` via `gateway` ("": any).
    virtual bool removeRoute(const std::string& destination, const std::string& mask,
                             const std::string& gateway) = 0;
    // Removes the state entries mirrored for the interface `name`.
    virtual bool removeMirror(const std::string& name) = 0;
    // Adds back the route to `destination`/`mask` via `gateway` on interface `index` with
    // `metric` that the front end had removed.
    virtual bool addRoute(const std::string& destination, const std::string& mask,
                          const std::string& gateway, long long index, long long metric) = 0;
    // Removes the kill switch's packet filter, the daemon's nftables table `table` (also when
    // it is gone already).
    virtual bool removePacketFilter(const std::string& table) = 0;
};

class HostRestore {
public:
    // `notice`: a line for the daemon log and the front end; `log`: a line for the log alone.
    // Pending from the start when `journal` holds changes (an earlier run left them).
    HostRestore(RouteTable& table, HostSettings& settings, HostJournal& journal,
                std::function<void(const std::string&)> notice,
                std::function<void(const std::string&)> log = writeLog);
    HostRestore(const HostRestore&) = delete;
    HostRestore& operator=(const HostRestore&) = delete;

    // Undoes one change; true when it is put back (or was already, or it is dropped: a removed
    // route whose gateway the host cannot reach any more).
    bool undo(const HostChange& change);
    // Undoes the journal's changes of `kind` in undoOrder, dropping those notPutBackBecause
    // names, forgetting each once put back (or found put back) in one write; logs what is left.
    void undoRecorded(HostChange::Kind kind);
    // Undoes every recorded change, kind by kind in putBackOrder. The end of a session.
    void undoAll();
    // undoAll, then reports as after a network change.
    void retryPending();
    // Forgets each recorded default route whose network is gone (HostRoutes.h hasNetwork): a
    // network that went takes its routes with it, and the next network is never given one of
    // them, even when its addresses are the same.
    void forgetGoneNetworks();
    // Tells the front end that the host is left with changes pending (at the end of a
    // connection, or when it first is) or, once, that it is restored.
    void reportPending(bool connectionEnded);
    // Whether changes were left pending at the last report (or at the start).
    bool pending() const { return restorePending; }

    // Puts back `changes` (those of an earlier run, as its journal held them) kind by kind in
    // putBackOrder, each kind in undoOrder,
    // logging each step and forgetting each change from the journal as soon as it is back or
    // dropped; what cannot be put back now stays recorded, pending.
    void replay(const std::vector<HostChange>& changes);
    // At start, once the processes of an earlier run have ended: replays the journal that run
    // left in `directory` (HostJournal::readLeftover reads it; the journal is removed once
    // empty).
    static void replayLeftover(const std::string& directory, RouteTable& table,
                               HostSettings& settings);

private:
    // Puts back a default route recorded before the session (RemovedRoute): dropped when its
    // network is gone or the network put a route through another gateway of its link in its
    // place; otherwise added back exactly, and OpenVPN's copy of it (a route of its link through
    // its gateway that was not there when it was recorded) removed.
    bool undoRemoved(const HostChange& change);
    // Puts back those of `changes` of `kind` in undoOrder, dropping those notPutBackBecause
    // names. `replaying` (the start-up replay): each step is logged and each change forgotten as
    // soon as it is back, so that the journal shrinks step by step; otherwise the changes back are
    // forgotten in one write at the end.
    void putBack(const std::vector<HostChange>& changes, HostChange::Kind kind, bool replaying);

    RouteTable& table;
    HostSettings& settings;
    HostJournal& journal;
    std::function<void(const std::string&)> notice;
    std::function<void(const std::string&)> log;
    bool restorePending = false;
};

// The one order in which the kinds of change are put back, wherever the host is put back: the
// routes the session added and the front end's removed ones, the host's removed defaults, the kill
// switch's pins and the tunnel's pieces, its packet filter (the host opens only once every route
// is back), legacy default routes, mirrors, DNS servers.
const std::vector<HostChange::Kind>& putBackOrder();
// The order in which the `changes` of one kind are put back: newest first, but the removed routes
// of one sweep in the order they were listed (routes of one metric keep their order in the table).
std::vector<HostChange> undoOrder(const std::vector<HostChange>& changes);

// Whether `change` is a removed default route not to be put back, and why (for the log; "" when
// it is to be put back): a route that appeared while the kill switch was on with an expiry (an
// advertised one: its router's next advertisement brings it back), a route whose expiry has
// passed by `now` (wall-clock seconds), or a route that a later sweep's route of the same family
// and interface without an expiry in `changes` replaces (the network put that one in place
// since, as a DHCP renewal does).
std::string notPutBackBecause(const HostChange& change, const std::vector<HostChange>& changes,
                              long long now);
bool isSupersededRoute(const HostChange& change, const std::vector<HostChange>& changes);
