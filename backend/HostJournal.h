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
                       // sweeps count higher)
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
    static HostChange removedRoute(const std::string& routeText, long long sweep);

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
    // The journal in `directory` (the daemon's directory unless a test says otherwise), holding
    // what its file holds when that is sound (the changes an earlier run could not put back).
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
    // The changes recorded, oldest first.
    std::vector<HostChange> changes() const;

    // The text of a journal holding `changes`; "" when one of them cannot be represented.
    static std::string format(const std::vector<HostChange>& changes);
    // Reads a journal's text strictly: a known first line, one well-formed change a line, a last
    // line counting them, a line feed after each; false for anything else.
    static bool parse(const std::string& text, std::vector<HostChange>& changes);

    // At start, once the processes of an earlier run have ended: undoes each change its journal
    // holds, newest first, logs each step, and forgets each change put back; what cannot be put
    // back now stays in the journal, pending (the journal is removed once empty). A journal that
    // cannot be read or is not the daemon's own (a link, another owner, writable by others, too
    // large) is renamed to "host-changes.unreadable" with a log line, and nothing is changed.
    static void replayLeftover(const std::string& directory);

private:
    // Writes the representable entries (removes the file when there are none); false, with a
    // log line, when that fails. Mutex held.
    bool save();

    const std::string path;
    mutable boost::mutex mutex;
    std::vector<HostChange> entries;
};

// Undoes one change through the network library; true when it is put back (or was already, or
// it is dropped: a removed route whose gateway the host cannot reach any more). Defined with the
// handler's host-network steps. Any thread; blocks on the library.
bool undoHostChange(const HostChange& change);
// Whether `change` is a removed default route that a later sweep's removed default route of the
// same family and interface in `changes` replaces: the network put that one in place since, so
// the older one is not put back.
bool isSupersededRoute(const HostChange& change, const std::vector<HostChange>& changes);
