#pragma once

#include <chrono>
#include <string>

namespace testsupport {

class NetNamespace;

// Whether a real packet from `ns` reaches `address` (IPv4 or IPv6) within `timeout`: a TCP
// connection attempt to port 9, where nobody listens, is answered (refused) only when it
// arrived. Made on the calling thread inside the namespace, without starting a process.
bool reachesByTcp(const NetNamespace& ns, const std::string& address,
                  std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace testsupport
