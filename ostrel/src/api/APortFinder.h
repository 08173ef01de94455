#pragma once

#include <cstdint>

namespace ostrel {
namespace api {

// Finds a TCP port on which OpenVPN's management interface can listen.
class APortFinder {
public:
    virtual ~APortFinder() {}

    // Any thread; takes no lock of the engine; blocks only for its probes. Returns a port that
    // was free when probed (it is not held), or 0 when none was found.
    virtual uint16_t findFreePort() = 0;
};

}  // namespace api
}  // namespace ostrel
