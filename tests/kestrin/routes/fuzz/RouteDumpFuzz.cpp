// libFuzzer target: the routing-table dump walks over hostile buffers. The input is a dump as
// sysctl would return it (rt_msghdr2 or rt_msghdr records with their socket addresses); both
// walks that read dumps run over it. A crash, a sanitizer report, an address the walk places
// outside its message, or an entry read from outside the buffer is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzRequire.h"
#include "bsdnet/Route.h"
#include "management/RoutingDump.h"
#include "management/osx/OSXRouteManager.h"
#include "records/Records.h"

using testsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const RoutingDump dump(reinterpret_cast<const char*>(data), size);

    size_t walked = 0;
    dump.forEachMessage([&](const char* message, std::size_t length) {
        require(message >= dump.data() && length >= sizeof(bsdnet::rt_msghdr2) &&
                message + length <= dump.data() + dump.size());
        walked += length;
        const auto* header = reinterpret_cast<const bsdnet::rt_msghdr2*>(message);
        const bsdnet::sockaddr* table[bsdnet::RTAX_MAX];
        RoutingDump::splitAddresses(header->rtm_addrs,
                                    reinterpret_cast<const bsdnet::sockaddr*>(header + 1),
                                    message + length, table);
        for (const bsdnet::sockaddr* address : table) {
            if (address != nullptr) {
                const char* start = reinterpret_cast<const char*>(address);
                require(start + 2 <= message + length &&
                        start + address->sa_len <= message + length);
            }
        }
    });
    require(walked <= size);

    std::vector<GateWayInfo> gateways;
    require(OSXRouteManager::readGateways(dump, gateways) == 0);
    require(gateways.size() <= size / sizeof(bsdnet::rt_msghdr2));
    defaultGatewayOf(dump, "lo");
    return 0;
}
