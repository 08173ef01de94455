#pragma once

#include <string>

namespace testsupport {

class NetNamespace;

// Sends ICMP echo requests to `address` from inside `ns` (a raw socket; root) until one is
// answered or `attempts` requests of one second each went unanswered. True when one was.
bool icmpEchoAnswered(const NetNamespace& ns, const std::string& address, int attempts = 5);

}  // namespace testsupport
