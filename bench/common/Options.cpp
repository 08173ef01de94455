/*
 * Parses a session benchmark's command line and refuses to run without the right to make network
 * namespaces.
 */
#include "Options.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Shell.h"

namespace bench {

bool readOptions(int argc, char** argv, Options& options) {
    bool valid = true;
    for (int i = 1; i < argc && valid; ++i) {
        const std::string option = argv[i];
        // A flag given as the last argument has no value, so it falls to the invalid branch.
        if (i + 1 < argc && option == "--runs") {
            options.runs = std::atoi(argv[++i]);
        } else if (i + 1 < argc && option == "--idle-seconds") {
            options.idleSeconds = std::atoi(argv[++i]);
        } else {
            valid = false;
        }
    }
    // atoi turns a non-number into 0, so it fails the < 1 check. Omitted flags keep whatever the
    // caller put in `options`.
    if (!valid || options.runs < 1 || options.idleSeconds < 1) {
        std::fprintf(stderr, "usage: %s [--runs N] [--idle-seconds S]   (as root)\n", argv[0]);
        return false;
    }
    if (!testsupport::haveNetAdmin()) {
        std::fprintf(stderr, "the benchmark makes network namespaces: run it as root\n");
        return false;
    }
    return true;
}

}  // namespace bench
