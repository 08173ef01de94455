#pragma once

#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

// What the daemon changed on the host's network and has not put back yet, kept in a file of the
// daemon's directory so that a later run can put it back after this one ended without doing so
// (killed, crashed, the machine's power cut with the daemon alone).

// One change, with what is needed to undo it. Texts only, each checked before it is written.
struct HostChange {
    enum class Kind {
        DefaultRoute,  // the default route via `address` on interface index `number` (metric
                       // `metric`) was deleted
        Dns,           // the DNS servers of adapter `name` were replaced; `servers` were its own
                       // (empty: automatic)
        Route,         // the route to `address`/`mask` via `gateway` (empty: none) was added
        Mirror,        // the state of interface `name` was mirrored into its service entries
        RemovedRoute,  // the default route `address` (a route text of HostRoutes.h, every
                       // attribute) was deleted by the kill switch's sweep `number` (later
                       // sweeps count higher); `name` "held": it was there when the kill switch
                       // began, "new": it appeared while the kill switch was on; `metric`: the
                       // wall-clock second (since the epoch) the kernel would have expired it
                       // at, 0 for none
        Pin,           // the host route (/32 or /128) to `address` via `gateway` on interface
                       // index `number` that keeps a VPN server reachable was added
        HeldRoute,     // the kill switch's route `address` (a held route text of HostRoutes.h:
                       // a piece of the tunnel, or, in journals of earlier versions, an
                       // unreachable piece of the address space) was added
        TakenRoute,    // the host's route to `address`/`mask` via `gateway` on interface index
                       // `number` with metric `metric` was removed at the front end's request
        PacketFilter,  // the kill switch's nftables table `name` (family inet) was made
    };
    Kind kind = Kind::Route;
    std::string name;
    std::string address;
    std::string mask;
    std::string gateway;
    std::string servers;
    long long number = 0;
    long long metric = 0;

    static HostChange defaultRoute(const std::string& gateway, long long index, long long metric);
    static HostChange dns(const std::string& adapter, const std::string& servers);
    static HostChange route(const std::string& destination, const std::string& mask,
                            const std::string& gateway);
    static HostChange mirror(const std::string& interfaceName);
    static HostChange pin(const std::string& address, const std::string& gateway,
                          long long interfaceIndex);
    static HostChange takenRoute(const std::string& destination, const std::string& mask,
                                 const std::string& gateway, long long interfaceIndex,
                                 long long metric);
    static HostChange removedRoute(const std::string& routeText, long long sweep,
                                   bool appeared = false, long long expiresAt = 0);
    static HostChange heldRoute(const std::string& routeText);
    static HostChange packetFilter(const std::string& table);
    // A removed route that appeared while the kill switch was on.
    bool isNewRoute() const;

    bool operator==(const HostChange& other) const;
    // The change for the daemon log: "the default route via 10.0.0.1 on interface 2".
    std::string describe() const;
};

// The journal file "host-changes" of the daemon's directory and the changes it holds. Replaced
// whole and durably (0600, durable::replaceFile) after every change of the list; removed when
// the list becomes empty. Thread-safe (a mutex of its own,
// taken alone, never while calling out).
class HostJournal {
public:
    // The largest journal the daemon writes and reads back: its writer refuses a change that
    // would make it larger (the change is then not made), its reader any larger file.
    static constexpr std::size_t kMaxEntries = 1024;
    static constexpr std::size_t kMaxBytes = 512 * 1024;

    // The space kept for the journal beside it, in the file "host-changes.reserve": room for
    // the largest journal twice (the old file and its replacement), so that a full disk, whoever
    // filled it, never keeps a change from being recorded (and the kill switch from holding).
    static constexpr std::size_t kReserveBytes = 2 * kMaxBytes;

    // The journal in `directory` (the daemon's directory unless a test says otherwise), holding
    // what its file holds when that is sound (the changes an earlier run could not put back).
    // Makes its reserve (allocated, not only sized) when it is missing.
    explicit HostJournal(std::string directory);
    HostJournal(const HostJournal&) = delete;
    HostJournal& operator=(const HostJournal&) = delete;

    // Records `change` before it is made (an equal entry is not repeated); false, with a log
    // line, when the file cannot be written or the change's texts cannot be represented: the
    // change is then not recorded at all, and must not be made.
    bool add(const HostChange& change);
    bool contains(const HostChange& change) const;
    // Forgets an entry equal to `change` once it has been put back; false, with a log line, when
    // the file cannot be rewritten (the entry then stays in the file, not in memory).
    bool remove(const HostChange& change);
    // Records every change of `added` (those not yet held) and forgets every entry equal to one
    // of `dropped`, in one write of the file: a burst of changes costs one write. False, with a
    // log line, when the file cannot be written or a change cannot be represented or the
    // journal would grow beyond its bound: then nothing of `added` is recorded (and none of it
    // may be made), and `dropped` stays held.
    bool update(const std::vector<HostChange>& added, const std::vector<HostChange>& dropped);
    // Forgets every entry equal to one of `changes` in one write; as remove.
    bool removeAll(const std::vector<HostChange>& changes);
    // The changes recorded, oldest first.
    std::vector<HostChange> changes() const;

    // The text of a journal holding `changes`; "" when one of them cannot be represented or the
    // text would be beyond the bound (kMaxEntries, kMaxBytes) that parse accepts.
    static std::string format(const std::vector<HostChange>& changes);
    // Reads a journal's text strictly: a known first line, one well-formed change a line, a last
    // line counting them, a line feed after each; false for anything else.
    static bool parse(const std::string& text, std::vector<HostChange>& changes);

    // At start, once the processes of an earlier run have ended: the changes the journal that
    // run left in `directory` holds, to be put back (HostRestore.h); false when there is none. A
    // journal that cannot be read or is not the daemon's own (a link, another owner, writable by
    // others, beyond kMaxBytes) is renamed to "host-changes.unreadable" with a log line (false:
    // nothing is to be changed). The temporary files of a write the earlier run did not finish
    // are removed.
    static bool readLeftover(const std::string& directory, std::vector<HostChange>& changes);

private:
    // Writes the representable entries (removes the file when there are none); false, with a
    // log line, when that fails. A write that finds the disk full releases the reserve and is
    // tried again; the reserve is made again once there is room. Mutex held.
    bool save();
    // Allocates the reserve file when it is missing; false when the disk has no room for it.
    // Mutex held (or the constructor).
    bool makeReserve();

    const std::string path;
    const std::string reservePath;
    bool reserved = false;  // mutex; the reserve file is there
    mutable boost::mutex mutex;
    std::vector<HostChange> entries;
};
