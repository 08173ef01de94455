// libFuzzer target: OpenVPN's output into the output parser, with a recording channel. The
// input is the output as it arrives, cut into deliveries at NUL bytes (a delivery is a C text).
// A crash, a sanitizer report, an exception, or a line store that outgrows its bound is a
// finding.
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "EventRecordingChannel.h"
#include "management/openvpn-mgmt/OvpnLogsProcessor.h"
#include "management/queues/CConcurrentArray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto channel = boost::make_shared<testsupport::EventRecordingChannel>();
    auto lines = boost::make_shared<ostrel::management::CConcurrentArray>(100);
    ostrel::management::OvpnLogsProcessor parser(channel, lines);

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= bytes.size();) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        parser.receiveLogData(bytes.substr(start, end - start).c_str());
        if (lines->getSize() > static_cast<int>(lines->getMaxSize())) {
            std::abort();
        }
        start = end + 1;
    }
    // What is still stored can be examined one line at a time until nothing is left.
    for (int i = 0; parser.isDataAvailable(); ++i) {
        if (i > 4096) {
            std::abort();
        }
        parser.processNextLine();
    }
    return 0;
}
