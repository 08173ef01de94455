#pragma once

#include <cstdint>

#include "api/APortFinder.h"

namespace ostrel {
namespace management {

// Probes up to 9 candidates drawn from 20000 to 20999 by the system's random source (not
// rand(): its sequence is predictable) by binding a fresh IPv4 acceptor to the any-address; the
// first that binds is the result.
//
// Threads: any; no lock; blocks only for the probes.
class BoostPortFinder : public api::APortFinder {
public:
    uint16_t findFreePort() override;
};

}  // namespace management
}  // namespace ostrel
