#pragma once

#include <cstdint>

#include "api/APortFinder.h"

namespace ostrel {
namespace management {

// Probes up to 9 candidates of 20000 plus rand() % 1000 by binding a fresh IPv4 acceptor to
// the any-address; the first that binds is the result. The C library's generator is not
// seeded here, so every process tries the same candidates unless its host seeds it.
//
// Threads: any; no lock; rand() is shared with the rest of the process.
class BoostPortFinder : public api::APortFinder {
public:
    uint16_t findFreePort() override;
};

}  // namespace management
}  // namespace ostrel
