/*
 * Starts the helper scripts as another user and reads their results from their output. Each
 * listener prints "listening", then an "accepted" line per connection and "received " lines with
 * what reached it. Eavesdropper sums those lines as byte counts, while Impostor decodes them from
 * hex into the raw bytes in order. forgeCallbacks runs its script to the end and returns the whole
 * output.
 */
#include "Eavesdropper.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Eventually.h"
#include "Hex.h"

namespace testsupport {

namespace {

// Starts a listener script and waits until it says it listens.
void startListener(ChildProcess& process, const std::vector<std::string>& argv,
                   const TestUser& user, const std::string& output, const NetNamespace* ns,
                   const std::string& where) {
    // runAs wraps argv so that the script runs as `user`; its output goes to the file `output`.
    process.start(runAs(user, argv), output, ns);
    // Allows ten seconds, and the error carries whatever the script printed so far.
    if (!process.waitForOutput("listening\n", 10000)) {
        throw std::runtime_error("no listener on " + where + ": " + process.output());
    }
}

// The lines of `output` that are "accepted".
int acceptedIn(const std::string& output) {
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // Only an exact "accepted" line counts; a line with anything after it does not.
        count += line == "accepted" ? 1 : 0;
    }
    return count;
}

}  // namespace

Eavesdropper::Eavesdropper(const std::string& host, int port, const TestUser& user,
                           const NetNamespace* ns) {
    startListener(process,
                  {QUILLON_SYSTEM_PYTHON, QUILLON_EAVESDROPPER, host, std::to_string(port)}, user,
                  dir.file("output"), ns, host + ":" + std::to_string(port));
}

int Eavesdropper::accepted() const { return acceptedIn(process.output()); }

long Eavesdropper::bytesReceived() const {
    std::istringstream lines(process.output());
    long bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a prefix test, and substr(9) skips "received " (nine characters):
        // "received 12" adds 12. stol throws if the rest is not a number.
        if (line.rfind("received ", 0) == 0) {
            bytes += std::stol(line.substr(9));
        }
    }
    return bytes;
}

Impostor::Impostor(const std::string& host, int port, const TestUser& user,
                   const NetNamespace* ns) {
    startListener(
        process,
        {QUILLON_SYSTEM_PYTHON, QUILLON_IMPOSTOR, QUILLON_RPC_GEN_PY, host, std::to_string(port)},
        user, dir.file("output"), ns, host + ":" + std::to_string(port));
}

int Impostor::accepted() const { return acceptedIn(process.output()); }

std::string Impostor::received() const {
    std::istringstream lines(process.output());
    std::string bytes;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("received ", 0) == 0) {
            // The rest is hex: "received 6869" appends the two bytes 'h' and 'i'.
            bytes += bytesFromHex(line.substr(9));
        }
    }
    return bytes;
}

std::string forgeCallbacks(int port, bool unread, const TestUser& user, const NetNamespace* ns) {
    TempDir dir("forger");
    ChildProcess process;
    process.start(runAs(user, {QUILLON_SYSTEM_PYTHON, QUILLON_CALLBACK_FORGER, QUILLON_RPC_GEN_PY,
                               std::to_string(port), unread ? "unread" : "answered"}),
                  dir.file("output"), ns);
    // Polls for up to sixty seconds until the forger exits. The directory and process are local to
    // this call, so the output is read before they go.
    if (!eventually([&] { return !process.running(); }, std::chrono::seconds(60))) {
        throw std::runtime_error("the callback forger did not end: " + process.output());
    }
    return process.output();
}

}  // namespace testsupport
