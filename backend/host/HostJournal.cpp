// The journal of host changes: its file, its strict reader and the reading of an earlier run's
// journal at start.
#include "host/HostJournal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "DurableFile.h"
#include "base/Utilities.h"
#include "host/FilterRules.h"
#include "host/HostRoutes.h"
#include "host/RouteText.h"

namespace {

const char* const kFileName = "/host-changes";
const char* const kAsideSuffix = ".unreadable";
const char* const kReserveSuffix = ".reserve";
// The name of the one temporary file earlier versions wrote beside the journal.
const char* const kOldTempSuffix = ".new";
const char* const kFirstLine = "quillon host changes 1";
const std::size_t kMaxJournalBytes = HostJournal::kMaxBytes;
const char* const kNone = "-";
const char* const kHeld = "held";
const char* const kNew = "new";

// An interface name as the kernel allows it, narrowed to the characters names are made of.
bool isInterfaceName(const std::string& name) {
    // The limit of 15 is the kernel's 16-byte interface name buffer less its terminating NUL. "."
    // and ".." are made only of allowed characters, so they are refused by name.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

bool isServerAddress(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return text.find('\0') == std::string::npos &&
           (::inet_pton(AF_INET, text.c_str(), address) == 1 ||
            ::inet_pton(AF_INET6, text.c_str(), address) == 1);
}

// A comma-separated list of addresses, none empty; the empty list too.
bool isServerList(const std::string& list) {
    if (list.empty()) {
        return true;
    }
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = list.find(',', begin);
        if (!isServerAddress(list.substr(begin, comma - begin))) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        begin = comma + 1;
    }
}

// An IPv4 or IPv6 address in the one text inet_ntop gives for it (no leading zero, IPv6 in lower
// case and shortest form), so that equal addresses are equal texts; its family in `family`.
bool isCanonicalAddress(const std::string& text, int& family) {
    unsigned char address[sizeof(in6_addr)];
    char again[INET6_ADDRSTRLEN] = {};
    // The text must come back unchanged from inet_pton then inet_ntop in the same family.
    // "2001:DB8::1" is refused because inet_ntop gives "2001:db8::1", so two pins of one address
    // cannot differ only by spelling.
    for (const int each : {AF_INET, AF_INET6}) {
        if (text.find('\0') == std::string::npos && ::inet_pton(each, text.c_str(), address) == 1 &&
            ::inet_ntop(each, address, again, sizeof again) != nullptr && text == again) {
            family = each;
            return true;
        }
    }
    return false;
}

bool fitsInt32(long long value) { return value >= INT_MIN && value <= INT_MAX; }

// A decimal number of at most ten digits, an optional minus sign before it, nothing else.
bool readNumber(const std::string& text, long long& value) {
    // Accepts "-5" and "2147483647" but not "2147483648", which is out of int32 range, nor an
    // eleven-digit text.
    DecimalForm form;
    form.minus = true;
    form.maxDigits = 10;
    return parseDecimal(text, INT_MIN, INT_MAX, value, form);
}

// A wall-clock second: a decimal number of at most twelve digits, no sign.
bool readSecond(const std::string& text, long long& value) {
    // The cap of 999999999999 is the same bound isRepresentable puts on a removed route's expiry
    // (metric < 1000000000000), so every expiry written reads back.
    DecimalForm form;
    form.maxDigits = 12;
    return parseDecimal(text, 0, 999999999999, value, form);
}

// kNone stands for an empty text on disk because wordsOf refuses empty words. orNone writes it and
// fromNone turns it back into "".
std::string orNone(const std::string& text) { return text.empty() ? kNone : text; }
std::string fromNone(const std::string& text) { return text == kNone ? "" : text; }

// Whether every text of the change is one the reader accepts back.
bool isRepresentable(const HostChange& change) {
    // This is called both before writing (update, save, format) and after reading each line
    // (changeOfLine). A change that passes is one whose line parses back to an equal change, so
    // the writer never produces a file the reader refuses.
    switch (change.kind) {
        case HostChange::Kind::DefaultRoute:
            return isDottedIPv4(change.address) && change.number >= 0 && fitsInt32(change.number) &&
                   fitsInt32(change.metric);
        case HostChange::Kind::Dns:
            return isInterfaceName(change.name) && isServerList(change.servers);
        case HostChange::Kind::Route:
            return isDottedIPv4(change.address) && isDottedIPv4(change.mask) &&
                   (change.gateway.empty() || isDottedIPv4(change.gateway));
        case HostChange::Kind::Mirror:
            return isInterfaceName(change.name);
        // For a removed route, `metric` holds the expiry second and `name` holds the origin "held"
        // or "new". That is why the checks here differ from the other kinds.
        case HostChange::Kind::RemovedRoute:
            return hostroutes::isRouteText(change.address) && change.number >= 0 &&
                   fitsInt32(change.number) && (change.name == kHeld || change.name == kNew) &&
                   change.metric >= 0 && change.metric < 1000000000000LL;
        case HostChange::Kind::TakenRoute:
            return isDottedIPv4(change.address) && isDottedIPv4(change.mask) &&
                   isDottedIPv4(change.gateway) && change.number > 0 && fitsInt32(change.number) &&
                   change.metric >= 0 && fitsInt32(change.metric) && change.name.empty() &&
                   change.servers.empty();
        // Both ends must be canonical and of one family. An IPv4 server pinned via an IPv6 gateway
        // is refused.
        case HostChange::Kind::Pin: {
            int family = 0;
            int gatewayFamily = 0;
            return isCanonicalAddress(change.address, family) &&
                   isCanonicalAddress(change.gateway, gatewayFamily) && family == gatewayFamily &&
                   change.number > 0 && fitsInt32(change.number) && change.name.empty() &&
                   change.mask.empty() && change.servers.empty() && change.metric == 0;
        }
        // Held routes and packet filters carry everything in one text field. Every other field
        // must be empty or zero, so equal undo work always gives equal entries.
        case HostChange::Kind::HeldRoute:
            return hostroutes::isHeldRouteText(change.address) && change.name.empty() &&
                   change.mask.empty() && change.gateway.empty() && change.servers.empty() &&
                   change.number == 0 && change.metric == 0;
        case HostChange::Kind::PacketFilter:
            return change.name == filterrules::kTableName && change.address.empty() &&
                   change.mask.empty() && change.gateway.empty() && change.servers.empty() &&
                   change.number == 0 && change.metric == 0;
    }
    // Reached only for a `kind` value outside the enumerators; such a change is never written.
    return false;
}

std::string lineOf(const HostChange& change) {
    switch (change.kind) {
        case HostChange::Kind::DefaultRoute:
            return "default-route " + change.address + " " + std::to_string(change.number) + " " +
                   std::to_string(change.metric);
        case HostChange::Kind::Dns:
            return "dns " + change.name + " " + orNone(change.servers);
        case HostChange::Kind::Route:
            return "route " + change.address + " " + change.mask + " " + orNone(change.gateway);
        case HostChange::Kind::Mirror:
            return "mirror " + change.name;
        // The sweep comes before the route text. An expiry of 0 is written as "-":
        // removedRoute(text, 3, true, 0) gives "removed-route 3 <text> new -".
        case HostChange::Kind::RemovedRoute:
            return "removed-route " + std::to_string(change.number) + " " + change.address + " " +
                   change.name + " " +
                   (change.metric == 0 ? std::string(kNone) : std::to_string(change.metric));
        case HostChange::Kind::Pin:
            return "pin " + change.address + " " + change.gateway + " " +
                   std::to_string(change.number);
        case HostChange::Kind::HeldRoute:
            return "held-route " + change.address;
        case HostChange::Kind::TakenRoute:
            return "taken-route " + change.address + " " + change.mask + " " + change.gateway +
                   " " + std::to_string(change.number) + " " + std::to_string(change.metric);
        case HostChange::Kind::PacketFilter:
            return "packet-filter inet " + change.name;
    }
    return "";
}

// The words of a line separated by single spaces; an empty word (two spaces, a space at either
// end) makes the line unreadable.
bool wordsOf(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::size_t begin = 0;
    for (;;) {
        const std::size_t space = line.find(' ', begin);
        words.push_back(line.substr(begin, space - begin));
        if (words.back().empty()) {
            return false;
        }
        if (space == std::string::npos) {
            return true;
        }
        begin = space + 1;
    }
}

bool changeOfLine(const std::string& line, HostChange& change) {
    std::vector<std::string> words;
    if (!wordsOf(line, words)) {
        return false;
    }
    // The kind and the exact word count must both match. A known kind with an extra or missing
    // word falls through to the final else and fails.
    const std::string& kind = words[0];
    if (kind == "default-route" && words.size() == 4) {
        long long index = 0;
        long long metric = 0;
        if (!readNumber(words[2], index) || !readNumber(words[3], metric)) {
            return false;
        }
        change = HostChange::defaultRoute(words[1], index, metric);
    } else if (kind == "dns" && words.size() == 3) {
        change = HostChange::dns(words[1], fromNone(words[2]));
    } else if (kind == "route" && words.size() == 4) {
        change = HostChange::route(words[1], words[2], fromNone(words[3]));
    } else if (kind == "mirror" && words.size() == 2) {
        change = HostChange::mirror(words[1]);
    } else if (kind == "removed-route" && (words.size() == 3 || words.size() == 5)) {
        // Earlier versions wrote neither origin nor expiry: their routes were there before.
        long long sweep = 0;
        long long expiresAt = 0;
        if (!readNumber(words[1], sweep) ||
            (words.size() == 5 &&
             ((words[3] != kHeld && words[3] != kNew) ||
              (words[4] != kNone && (!readSecond(words[4], expiresAt) || expiresAt == 0))))) {
            return false;
        }
        change = HostChange::removedRoute(words[2], sweep, words.size() == 5 && words[3] == kNew,
                                          expiresAt);
    } else if (kind == "taken-route" && words.size() == 6) {
        long long index = 0;
        long long metric = 0;
        if (!readNumber(words[4], index) || !readNumber(words[5], metric)) {
            return false;
        }
        change = HostChange::takenRoute(words[1], words[2], words[3], index, metric);
    } else if (kind == "pin" && words.size() == 4) {
        long long index = 0;
        // The text must equal std::to_string of its value, so "05" or "-0" for interface 5 or 0 is
        // refused. isRepresentable then also requires the index to be above zero.
        if (!readNumber(words[3], index) || words[3] != std::to_string(index)) {
            return false;
        }
        change = HostChange::pin(words[1], words[2], index);
    } else if (kind == "held-route" && words.size() == 2) {
        change = HostChange::heldRoute(words[1]);
    } else if (kind == "packet-filter" && words.size() == 3 && words[1] == "inet") {
        change = HostChange::packetFilter(words[2]);
    } else {
        return false;
    }
    // The per-kind rules of isRepresentable catch what parsing alone accepts, such as a malformed
    // address or a negative index.
    return isRepresentable(change);
}

// The whole file, or false with `why` when it is not one the daemon wrote for itself.
bool readOwnFile(const std::string& path, std::string& text, std::string& why) {
    // O_NOFOLLOW makes open fail on a symbolic link. O_NONBLOCK keeps open from waiting on a FIFO,
    // which the S_ISREG check then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info;
    bool own = false;
    if (::fstat(fd, &info) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        why = "not the daemon's own file";
    } else if (static_cast<std::size_t>(info.st_size) > kMaxJournalBytes) {
        why = "too large";
    } else {
        own = true;
    }
    // `text` is cleared before reading, so a refused file leaves it empty rather than holding a
    // partial read.
    text.clear();
    if (own) {
        int error = 0;
        const FileRead read = readBounded(fd, kMaxJournalBytes, text, error);
        if (read != FileRead::Whole) {
            why = read == FileRead::TooLarge ? "too large" : std::strerror(error);
            own = false;
        }
    }
    ::close(fd);
    return own;
}

}  // namespace

HostChange HostChange::defaultRoute(const std::string& gateway, long long index, long long metric) {
    // Field order in these braces is kind, name, address, mask, gateway, servers, number, metric,
    // as the struct declares them.
    return {Kind::DefaultRoute, "", gateway, "", "", "", index, metric};
}

HostChange HostChange::dns(const std::string& adapter, const std::string& servers) {
    return {Kind::Dns, adapter, "", "", "", servers, 0, 0};
}

HostChange HostChange::route(const std::string& destination, const std::string& mask,
                             const std::string& gateway) {
    return {Kind::Route, "", destination, mask, gateway, "", 0, 0};
}

HostChange HostChange::mirror(const std::string& interfaceName) {
    return {Kind::Mirror, interfaceName, "", "", "", "", 0, 0};
}

HostChange HostChange::pin(const std::string& address, const std::string& gateway,
                           long long interfaceIndex) {
    return {Kind::Pin, "", address, "", gateway, "", interfaceIndex, 0};
}

HostChange HostChange::takenRoute(const std::string& destination, const std::string& mask,
                                  const std::string& gateway, long long interfaceIndex,
                                  long long metric) {
    return {Kind::TakenRoute, "", destination, mask, gateway, "", interfaceIndex, metric};
}

HostChange HostChange::removedRoute(const std::string& routeText, long long sweep, bool appeared,
                                    long long expiresAt) {
    // Whether the route appeared is kept in `name` as "new" or "held". The sweep goes into
    // `number` and the expiry second into `metric`, the fields lineOf and isRepresentable read for
    // this kind.
    return {Kind::RemovedRoute, appeared ? kNew : kHeld, routeText, "", "", "", sweep, expiresAt};
}

HostChange HostChange::heldRoute(const std::string& routeText) {
    return {Kind::HeldRoute, "", routeText, "", "", "", 0, 0};
}

HostChange HostChange::packetFilter(const std::string& table) {
    return {Kind::PacketFilter, table, "", "", "", "", 0, 0};
}

bool HostChange::isNewRoute() const { return kind == Kind::RemovedRoute && name == kNew; }

// Every field is compared. contains, removeAll and update match entries only when all of them
// agree.
bool HostChange::operator==(const HostChange& other) const {
    return kind == other.kind && name == other.name && address == other.address &&
           mask == other.mask && gateway == other.gateway && servers == other.servers &&
           number == other.number && metric == other.metric;
}

std::string HostChange::describe() const {
    switch (kind) {
        case Kind::DefaultRoute:
            return "the default route via " + address + " on interface " + std::to_string(number) +
                   " with metric " + std::to_string(metric);
        case Kind::Dns:
            return "the DNS servers of " + name + " (" + (servers.empty() ? "automatic" : servers) +
                   ")";
        case Kind::Route:
            return "the route to " + address + " mask " + mask + " via " + orNone(gateway);
        case Kind::Mirror:
            return "the state entries mirrored for " + name;
        case Kind::RemovedRoute:
            return hostroutes::describeRoute(address);
        case Kind::Pin:
            return "the host route to the VPN server " + address + " via " + gateway +
                   " on interface " + std::to_string(number);
        case Kind::HeldRoute:
            return "the kill switch's hold (" + hostroutes::describeRoute(address) + ")";
        case Kind::TakenRoute:
            return "the host's route to " + address + " mask " + mask + " via " + gateway +
                   " on interface " + std::to_string(number) + " with metric " +
                   std::to_string(metric) + ", removed at the front end's request";
        case Kind::PacketFilter:
            return "the kill switch's packet filter (nftables table inet " + name + ")";
    }
    return "";
}

// The reserve is made before anything is read, so it is in place before the first save.
HostJournal::HostJournal(std::string directory)
    : path(std::move(directory) + kFileName), reservePath(path + kReserveSuffix) {
    if (!makeReserve()) {
        writeLog("Host journal: no room for its reserve " + reservePath + " yet");
    }
    std::string text;
    std::string why;
    std::vector<HostChange> left;
    struct stat info;
    // A missing file is skipped without an attempt to read it. A file that cannot be read or
    // parsed leaves `entries` empty, and the next save replaces it.
    if (::lstat(path.c_str(), &info) == 0 && readOwnFile(path, text, why) && parse(text, left)) {
        entries = left;
    }
}

// Adding is an update with nothing dropped, so it shares update's checks and single write.
bool HostJournal::add(const HostChange& change) { return update({change}, {}); }

bool HostJournal::contains(const HostChange& change) const {
    boost::lock_guard<boost::mutex> lock(mutex);
    return std::find(entries.begin(), entries.end(), change) != entries.end();
}

bool HostJournal::remove(const HostChange& change) { return removeAll({change}); }

// When nothing matched, no write happens and the result is true. When the write fails, the entries
// stay removed in memory while the file still holds them.
bool HostJournal::removeAll(const std::vector<HostChange>& changes) {
    boost::lock_guard<boost::mutex> lock(mutex);
    const std::size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const HostChange& entry) {
                                     return std::find(changes.begin(), changes.end(), entry) !=
                                            changes.end();
                                 }),
                  entries.end());
    return entries.size() == before || save();
}

bool HostJournal::update(const std::vector<HostChange>& added,
                         const std::vector<HostChange>& dropped) {
    // Representability is checked before the mutex is taken, so describe() and the log line run
    // without it.
    for (const HostChange& change : added) {
        if (!isRepresentable(change)) {
            writeLog("Host journal: cannot record " + change.describe());
            return false;
        }
    }
    boost::lock_guard<boost::mutex> lock(mutex);
    std::vector<HostChange> next;
    for (const HostChange& entry : entries) {
        // Dropped entries are filtered out before added ones are appended. A change both dropped
        // and added therefore ends up held once, at the end.
        if (std::find(dropped.begin(), dropped.end(), entry) == dropped.end()) {
            next.push_back(entry);
        }
    }
    for (const HostChange& change : added) {
        if (std::find(next.begin(), next.end(), change) == next.end()) {
            next.push_back(change);
        }
    }
    // An update that changes nothing costs no write.
    if (next == entries) {
        return true;
    }
    // format returns "" past kMaxEntries or kMaxBytes. The list is refused whole, and the entries
    // stay as they were.
    if (next.size() > kMaxEntries || format(next).empty()) {
        writeLog("Host journal: full (" + std::to_string(entries.size()) +
                 " changes), cannot record " + (added.empty() ? "more" : added[0].describe()));
        return false;
    }
    // Not recorded, so not to be made: the journal holds only what its file holds.
    std::vector<HostChange> previous = next;
    previous.swap(entries);
    if (save()) {
        return true;
    }
    entries.swap(previous);
    return false;
}

std::vector<HostChange> HostJournal::changes() const {
    boost::lock_guard<boost::mutex> lock(mutex);
    return entries;
}

bool HostJournal::save() {
    std::vector<HostChange> recordable;
    // Entries are filtered again because the constructor's list or a caller's could hold one that
    // no longer passes. Such an entry is left out of the file.
    for (const HostChange& entry : entries) {
        if (isRepresentable(entry)) {
            recordable.push_back(entry);
        }
    }
    std::string reason;
    const std::string text = format(recordable);
    // An empty text with a non-empty list can only mean the byte or count bound was passed.
    if (!recordable.empty() && text.empty()) {
        writeLog("Host journal: beyond its bound, not written");
        return false;
    }
    // The write is wrapped so the retry after releasing the reserve does the same thing. An empty
    // list removes the file instead of writing a journal with no changes.
    const auto write = [&] {
        return recordable.empty() ? durable::removeFile(path, reason)
                                  : durable::replaceFile(path, text, {0600}, reason);
    };
    int error = write();
    // The reserve is given up only once and only on a full disk or quota. Any other error fails at
    // once and keeps it.
    if ((error == ENOSPC || error == EDQUOT) && reserved) {
        ::unlink(reservePath.c_str());
        reserved = false;
        writeLog("Host journal: the disk is full (" + reason + "); its reserve is used");
        error = write();
    }
    if (error != 0) {
        writeLog("Host journal: " + reason);
        return false;
    }
    // After a successful write the reserve is made again. If that fails for lack of room,
    // `reserved` stays false and the next save tries again.
    if (!reserved && makeReserve()) {
        writeLog("Host journal: its reserve is kept again");
    }
    return true;
}

bool HostJournal::makeReserve() {
    // Without O_EXCL, an existing reserve is reopened and allocated again, which succeeds without
    // taking more space when it is already whole.
    const int fd = ::open(reservePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // Allocated blocks, not a sparse size: the space is taken from the disk now.
    const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes));
    const bool made = error == 0 && ::fsync(fd) == 0;
    ::close(fd);
    // A partly allocated file is removed, so `reserved` is true only when the whole kReserveBytes
    // is held.
    if (!made) {
        ::unlink(reservePath.c_str());
    }
    reserved = made;
    return made;
}

std::string HostJournal::format(const std::vector<HostChange>& changes) {
    // Two changes give "quillon host changes 1\n", their two lines, then "end 2\n".
    std::string text = std::string(kFirstLine) + "\n";
    for (const HostChange& change : changes) {
        if (!isRepresentable(change)) {
            return "";
        }
        text += lineOf(change) + "\n";
    }
    text += "end " + std::to_string(changes.size()) + "\n";
    // The bound is checked on the finished text, matching the byte and count limits that parse
    // enforces.
    return changes.size() > HostJournal::kMaxEntries || text.size() > kMaxJournalBytes ? "" : text;
}

bool HostJournal::parse(const std::string& text, std::vector<HostChange>& changes) {
    changes.clear();
    // A text that is empty, lacks a final line feed, or holds a NUL or a carriage return is
    // refused before it is split.
    if (text.size() > kMaxJournalBytes || text.empty() || text.back() != '\n' ||
        text.find('\0') != std::string::npos || text.find('\r') != std::string::npos) {
        return false;
    }
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Every line ends with '\n', as checked above, so the split never leaves a piece after the
    // last one.
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    // `lines.size() - 2` is evaluated only after size >= 2, so it cannot wrap. For example, four
    // lines need "end 2" as their last.
    if (lines.size() < 2 || lines.size() - 2 > HostJournal::kMaxEntries ||
        lines.front() != kFirstLine || lines.back() != "end " + std::to_string(lines.size() - 2)) {
        return false;
    }
    std::vector<HostChange> read;
    // A single bad line refuses the whole journal. No partial list is kept.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        HostChange change;
        if (!changeOfLine(lines[i], change)) {
            return false;
        }
        read.push_back(change);
    }
    // `changes` stays empty on every failure because it is cleared on entry and filled only here.
    changes = read;
    return true;
}

bool HostJournal::readLeftover(const std::string& directory, std::vector<HostChange>& changes) {
    const std::string path = directory + kFileName;
    // Writes the earlier run did not finish; no other daemon writes here while this one runs.
    ::unlink((path + kOldTempSuffix).c_str());
    durable::removeLeftovers(path);
    struct stat info;
    // No journal means nothing to put back. The result is false with no log line.
    if (::lstat(path.c_str(), &info) != 0) {
        return false;
    }
    std::string text;
    std::string why;
    const bool read = readOwnFile(path, text, why);
    if (!read || !parse(text, changes)) {
        // When the file read well but its text did not parse, the reason becomes "malformed"
        // instead of a read error.
        if (read) {
            why = "malformed";
        }
        const std::string aside = path + kAsideSuffix;
        // The journal is renamed aside so a later start does not meet it again. On failure, errno
        // from rename is what the log line reports.
        const bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
        writeLog("Host journal of an earlier run not read (" + why + "), nothing put back; " +
                 (moved ? "set aside as " + aside
                        : "cannot set it aside: " + std::string(std::strerror(errno))));
        return false;
    }
    return true;
}
