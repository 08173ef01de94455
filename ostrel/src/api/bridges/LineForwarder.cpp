/*
 * Copies each output line and hands it to a detached thread that runs the delivery function, so
 * the caller returns at once. When no thread can be started, the failure is logged and the line
 * dropped.
 */
#include "api/bridges/LineForwarder.h"

#include <system_error>
#include <thread>

#include "api/ALogger.h"

namespace ostrel {
namespace bridges {

LineForwarder::LineForwarder(std::function<void(const std::string&)> deliver, std::string category)
    : deliver(std::move(deliver)), category(std::move(category)) {}

void LineForwarder::operator()(const char* line) const {
    try {
        std::thread([deliver = deliver, copy = std::string(line)] { deliver(copy); }).detach();
    } catch (const std::exception& e) {
        api::ALogger::instance()->error(
            category, std::string("Cannot start a thread for an OpenVPN output line: ") + e.what());
    }
}

}  // namespace bridges
}  // namespace ostrel
