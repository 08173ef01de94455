/*
 * Keeps the outcome of each calling thread's last SystemConfiguration call. detail::fail stores a
 * status and its detail text and returns false, and detail::succeed resets them to kSCStatusOK and
 * an empty text. SCError, lastErrorDetail and SCErrorString read them back.
 */
#include "sysconfig/SCStatus.h"

namespace sc {

namespace {
// Thread-local, so a status set on one thread is never seen by SCError on another.
thread_local int lastStatus = kSCStatusOK;
thread_local std::string lastDetail;
}  // namespace

int SCError() { return lastStatus; }

const char* SCErrorString(int status) {
    switch (status) {
        case kSCStatusOK:
            return "Success!";
        case kSCStatusFailed:
            return "Failed!";
        case kSCStatusInvalidArgument:
            return "Invalid argument";
        case kSCStatusAccessError:
            return "Permission denied";
        case kSCStatusNoKey:
            return "No such key";
        case kSCStatusLocked:
            return "Lock already held";
        case kSCStatusNeedLock:
            return "Lock required for this operation";
        case kSCStatusPrefsBusy:
            return "Preferences data already locked";
        case kSCStatusNoConfigFile:
            return "Configuration file not found";
        case kSCStatusStale:
            return "Write attempted on stale version of object";
        default:
            return "Unknown error";
    }
}

// Returns a copy, so the text stays valid after later calls replace the stored detail.
std::string lastErrorDetail() { return lastDetail; }

namespace detail {

bool fail(int status, const std::string& detail) {
    lastStatus = status;
    lastDetail = detail;
    return false;
}

void succeed() {
    lastStatus = kSCStatusOK;
    lastDetail.clear();
}

}  // namespace detail

}  // namespace sc
