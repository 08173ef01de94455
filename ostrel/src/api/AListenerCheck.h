#pragma once

#include <cstdint>

namespace ostrel {
namespace api {

// Tells who listens on a loopback port, so that credentials go only to the OpenVPN process the
// engine started and not to another program that bound the port first.
class AListenerCheck {
public:
    virtual ~AListenerCheck() {}

    // Any thread; takes no lock; reads the system's socket tables, does not block. True when
    // every socket listening where a connection to 127.0.0.1:port can arrive belongs to the
    // process `processId` (and there is one); false otherwise, also when it cannot be told.
    virtual bool listenerBelongsTo(uint16_t port, int processId) = 0;
};

}  // namespace api
}  // namespace ostrel
