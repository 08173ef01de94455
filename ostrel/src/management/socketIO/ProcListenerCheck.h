#pragma once

#include <cstdint>

#include "api/AListenerCheck.h"

namespace ostrel {
namespace management {

// Linux: finds the inodes of the sockets listening on 127.0.0.1, 0.0.0.0, :: or
// ::ffff:127.0.0.1 at the port in the calling thread's network namespace
// (/proc/thread-self/net/tcp and tcp6) and looks for each among /proc/<pid>/fd.
//
// Threads: any; no lock; reads /proc only.
class ProcListenerCheck : public api::AListenerCheck {
public:
    bool listenerBelongsTo(uint16_t port, int processId) override;
};

}  // namespace management
}  // namespace ostrel
