#pragma once

// Network preferences: a session on the preferences file, its lock and its commit.
//
// On Linux the preferences are EMULATED by one XML property-list file laid out as macOS lays out
// its network preferences: "CurrentSet" ("/Sets/<set id>"), "Sets" (<set id> -> "Network" ->
// "Service" -> <service id> -> {"__LINK__": "/NetworkServices/<service id>"}) and
// "NetworkServices" (<service id> -> {"Interface": {"DeviceName": ...}, "DNS": {...},
// "IPv4": {...}}; a protocol holding "__INACTIVE__" is disabled). Nothing on Linux acts on them:
// applying changes is accepted and changes no system state.
//
// Threads: a session is used by one thread at a time. Sessions in any threads and processes are
// serialised by `flock` on "<file>.lock": Lock blocks (when waiting) until no other session
// holds it; a commit made without the lock takes it for its write and blocks likewise.
// Every call records its outcome for SCError() and lastErrorDetail().

#include <string>

#include "corefoundation/CFBase.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFString.h"

namespace sc {

// Where the preferences live unless setPreferencesFile() says otherwise.
inline constexpr const char* kDefaultPreferencesFile = "/var/db/kestrin/preferences.plist";

// The layer's own: makes sessions created from now on use `path` (tests point it at a scratch
// file). The directory must exist: temporary files and the lock file are made beside `path`.
// Any thread; takes a process-wide mutex.
void setPreferencesFile(const std::string& path);
std::string preferencesFile();

class SCPreferencesRef : public cf::CFTypeRef {
public:
    SCPreferencesRef() = default;
    SCPreferencesRef(std::nullptr_t) {}
    // The session `value` holds, or null when it holds something else.
    explicit SCPreferencesRef(const cf::CFTypeRef& value);
};

// Opens a session on the preferences file and reads it. `prefsID` must be null (the system's own
// preferences). Null when `name` is null or `prefsID` is not (kSCStatusInvalidArgument), when
// the file does not exist (kSCStatusNoConfigFile), cannot be read (kSCStatusAccessError) or is
// not a property list holding a dictionary (kSCStatusFailed). Blocks on the file read only.
SCPreferencesRef SCPreferencesCreate(cf::CFAllocatorRef allocator, const cf::CFStringRef& name,
                                     const cf::CFStringRef& prefsID);

// Takes the lock, waiting for it when `wait` (else kSCStatusPrefsBusy when held elsewhere). When
// the file was replaced since it was read, it is read again and this session's changes are
// carried onto the new content. False and no lock on failure; kSCStatusLocked when this session
// already holds it.
cf::Boolean SCPreferencesLock(const SCPreferencesRef& prefs, cf::Boolean wait);

// Releases the lock; kSCStatusNeedLock when the session holds none.
cf::Boolean SCPreferencesUnlock(const SCPreferencesRef& prefs);

// Writes the session's changes, with nothing to write a success that leaves the file as it is.
// Under the lock (taken here for the write when the session does not hold it) the file is read
// again when another session replaced it, this session's changes are carried onto that content
// (so changes to other services are kept), and the result replaces the file through a flushed
// temporary file, so that a reader sees the old or the new file, never a part. On failure the
// file is unchanged and the changes stay pending.
cf::Boolean SCPreferencesCommitChanges(const SCPreferencesRef& prefs);

// Accepted for a session: no Linux service reads these preferences, so there is nothing to apply.
cf::Boolean SCPreferencesApplyChanges(const SCPreferencesRef& prefs);

// The value of the top-level `key` as the session sees it (with its uncommitted changes); null
// with kSCStatusNoKey when absent.
cf::CFTypeRef SCPreferencesGetValue(const SCPreferencesRef& prefs, const cf::CFStringRef& key);

// The dictionary at `path` ("/NetworkServices/<id>/DNS"); null with kSCStatusNoKey when the path
// does not lead to a dictionary.
cf::CFDictionaryRef SCPreferencesPathGetValue(const SCPreferencesRef& prefs,
                                              const cf::CFStringRef& path);

}  // namespace sc
