#include "bsdnet/DefaultRouteMemory.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace bsdnet {

namespace {

std::mutex memoryMutex;
std::deque<DeletedDefaultRoute> remembered;  // oldest first; guarded by memoryMutex

bool sameRoute(const DeletedDefaultRoute& a, const DeletedDefaultRoute& b) {
    return a.namespaceCookie == b.namespaceCookie && a.gateway.s_addr == b.gateway.s_addr &&
           a.interfaceIndex == b.interfaceIndex;
}

void eraseSame(const DeletedDefaultRoute& route) {
    remembered.erase(std::remove_if(remembered.begin(), remembered.end(),
                                    [&route](const DeletedDefaultRoute& entry) {
                                        return sameRoute(entry, route);
                                    }),
                     remembered.end());
}

}  // namespace

void DefaultRouteMemory::remember(const DeletedDefaultRoute& route) {
    const std::lock_guard<std::mutex> lock(memoryMutex);
    eraseSame(route);
    if (remembered.size() == kCapacity) {
        remembered.pop_front();
    }
    remembered.push_back(route);
}

std::optional<DeletedDefaultRoute> DefaultRouteMemory::find(std::uint64_t namespaceCookie,
                                                            in_addr gateway,
                                                            std::uint32_t interfaceIndex) {
    const std::lock_guard<std::mutex> lock(memoryMutex);
    for (auto entry = remembered.rbegin(); entry != remembered.rend(); ++entry) {
        if (entry->namespaceCookie == namespaceCookie && entry->gateway.s_addr == gateway.s_addr &&
            (interfaceIndex == 0 || entry->interfaceIndex == interfaceIndex)) {
            return *entry;
        }
    }
    return std::nullopt;
}

void DefaultRouteMemory::forget(const DeletedDefaultRoute& route) {
    const std::lock_guard<std::mutex> lock(memoryMutex);
    eraseSame(route);
}

}  // namespace bsdnet
