#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "api/ALogger.h"

namespace testsupport {

// The bytes cut into the pieces in which a management peer sends them, by a generator seeded
// with `seed`: seed 0 gives everything at once, others pieces of 1 to `seed` bytes.
inline std::vector<std::string> cutIntoPieces(const std::string& bytes, unsigned seed) {
    std::vector<std::string> pieces;
    unsigned state = seed * 2654435761u + 1;
    for (size_t start = 0; start < bytes.size();) {
        state = state * 1103515245u + 12345u;
        const size_t length = seed == 0 ? bytes.size() : 1 + (state >> 16) % seed;
        pieces.push_back(bytes.substr(start, length));
        start += length;
    }
    return pieces;
}

// Puts a logger that drops everything in place of the engine's, so that a fuzzer's own output
// stays readable and fast. Call once, from LLVMFuzzerInitialize.
inline void silenceEngineLog() {
    class SilentLogger : public ostrel::api::ALogger {
    public:
        void init(PriorityLevels, std::string) override {}
        void info(std::string&, std::string&) override {}
        void debug(std::string&, std::string&) override {}
        void error(std::string&, std::string&) override {}
        void error(std::string&, std::string&, int) override {}
    };
    static SilentLogger silent;
    // Kept reachable: the library's own logger is not a leak.
    static ostrel::api::ALogger* const library = ostrel::api::ALogger::_instance;
    (void)library;
    ostrel::api::ALogger::_instance = &silent;
}

}  // namespace testsupport
