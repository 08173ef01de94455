#include "Eavesdropper.h"

#include <sstream>
#include <stdexcept>

namespace testsupport {

Eavesdropper::Eavesdropper(const std::string& host, int port, const TestUser& user,
                           const NetNamespace* ns) {
    process.start(
        runAs(user, {QUILLON_SYSTEM_PYTHON, QUILLON_EAVESDROPPER, host, std::to_string(port)}),
        dir.file("output"), ns);
    if (!process.waitForOutput("listening\n", 10000)) {
        throw std::runtime_error("the eavesdropper does not listen on " + host + ":" +
                                 std::to_string(port) + ": " + process.output());
    }
}

int Eavesdropper::accepted() const {
    std::istringstream lines(process.output());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line == "accepted" ? 1 : 0;
    }
    return count;
}

long Eavesdropper::bytesReceived() const {
    std::istringstream lines(process.output());
    long bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("received ", 0) == 0) {
            bytes += std::stol(line.substr(9));
        }
    }
    return bytes;
}

}  // namespace testsupport
