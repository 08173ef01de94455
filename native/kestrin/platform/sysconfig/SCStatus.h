#pragma once

// Why the last SystemConfiguration call of the calling thread failed. Each call that fails sets
// it; a call that succeeds sets kSCStatusOK. Thread-local: any thread, no lock.

#include <string>

namespace sc {

inline constexpr int kSCStatusOK = 0;
inline constexpr int kSCStatusFailed = 1001;           // an I/O or system error, see the detail
inline constexpr int kSCStatusInvalidArgument = 1002;  // a null handle or a value of a wrong type
inline constexpr int kSCStatusAccessError = 1003;      // the file may not be read or written
inline constexpr int kSCStatusNoKey = 1004;            // no such key or path
inline constexpr int kSCStatusLocked = 1006;           // already locked by this session
inline constexpr int kSCStatusNeedLock = 1007;         // unlocking a session that holds no lock
inline constexpr int kSCStatusPrefsBusy = 3002;        // another session holds the lock
inline constexpr int kSCStatusNoConfigFile = 3003;     // the preferences file does not exist
inline constexpr int kSCStatusStale = 3005;  // the file changed under changes that cannot follow

// The status of the calling thread's last call.
int SCError();

// A one-line text for `status`.
const char* SCErrorString(int status);

// The layer's own: what exactly failed in the calling thread's last call (the file and the
// system's reason), "" after a success.
std::string lastErrorDetail();

namespace detail {
// Records the outcome of a call on this thread; `fail` returns false for `return fail(...)`.
bool fail(int status, const std::string& detail);
void succeed();
}  // namespace detail

}  // namespace sc
