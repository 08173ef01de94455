/*
 * Builds the dynamic store's live entries "State:/Network/Interface/<name>/IPv4" and ".../IPv6"
 * from the kernel. parseInterfaceStateKey splits such a key. interfaceState turns the name into an
 * index, dumps every address of the family over netlink, keeps those of that index, and returns
 * them as parallel arrays in one dictionary. Element i of each array describes the same address,
 * so arrays without a value for an address hold the family's unspecified address there.
 */
#include "sysconfig/InterfaceState.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bsdnet/NetlinkSocket.h"
#include "corefoundation/CFArray.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFString.h"
#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCStatus.h"

namespace sc::detail {

namespace {

// A dump interrupted by an address change is read again, this many times at most.
constexpr int kDumpAttempts = 5;

// One address as read from the kernel. broadcast is empty when the kernel gives none.
struct KernelAddress {
    std::string address;
    std::string peer;  // "" unless a point-to-point peer is set
    std::string broadcast;
    int prefixLength = 0;
    std::uint32_t flags = 0;  // IFA_F_*
};

// The buffer is zeroed first, so the result is always terminated.
std::string addressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, text, sizeof text);
    return text;
}

KernelAddress parseAddress(const nlmsghdr& message, int family) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    KernelAddress parsed;
    parsed.prefixLength = info->ifa_prefixlen;
    parsed.flags = info->ifa_flags;
    std::string local, address;
    int length = static_cast<int>(IFA_PAYLOAD(&message));
    for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const void* data = RTA_DATA(attribute);
        switch (attribute->rta_type) {
            case IFA_LOCAL:
                local = addressText(family, data);
                break;
            case IFA_ADDRESS:
                address = addressText(family, data);
                break;
            case IFA_BROADCAST:
                parsed.broadcast = addressText(family, data);
                break;
            case IFA_FLAGS:
                std::memcpy(&parsed.flags, data, sizeof parsed.flags);
                break;
            default:
                break;
        }
    }
    // With a peer the kernel gives the own address as IFA_LOCAL and the peer as IFA_ADDRESS.
    parsed.address = local.empty() ? address : local;
    if (!local.empty() && address != local) parsed.peer = address;
    return parsed;
}

struct AddressDumpRequest {
    nlmsghdr header;
    ifaddrmsg body;
};

// The index stays 0 because a dump returns the addresses of every interface; the family still
// narrows it.
AddressDumpRequest addressDumpRequest(int family) {
    AddressDumpRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.ifa_family = static_cast<unsigned char>(family);
    return request;
}

// The addresses of one interface; 0 or the errno. The kernel dumps every interface's.
int readAddresses(int family, unsigned index, std::vector<KernelAddress>& out) {
    // error starts as EAGAIN so the loop runs when the socket opened. EAGAIN from dump is read as
    // an interrupted dump and retried, and out is cleared each time so that a retry does not
    // duplicate entries. After five interrupted attempts EAGAIN is returned.
    bsdnet::NetlinkSocket socket;
    int error = socket.openError() != 0 ? socket.openError() : EAGAIN;
    for (int attempt = 0; error == EAGAIN && attempt < kDumpAttempts; ++attempt) {
        AddressDumpRequest request = addressDumpRequest(family);
        out.clear();
        error = socket.dump(request.header, [&](const nlmsghdr& message) {
            const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
            if (message.nlmsg_type == RTM_NEWADDR && info->ifa_family == family &&
                info->ifa_index == index) {
                out.push_back(parseAddress(message, family));
            }
        });
    }
    return error;
}

// The BSD flags of a Linux IPv6 address, for the flags both systems know.
std::int32_t bsdFlags(std::uint32_t flags) {
    std::int32_t bsd = 0;
    if (flags & IFA_F_TENTATIVE) bsd |= IN6_IFF_TENTATIVE;
    if (flags & IFA_F_DADFAILED) bsd |= IN6_IFF_DUPLICATED;
    if (flags & IFA_F_DEPRECATED) bsd |= IN6_IFF_DEPRECATED;
    if (flags & IFA_F_NODAD) bsd |= IN6_IFF_NODAD;
    if (flags & IFA_F_TEMPORARY) bsd |= IN6_IFF_TEMPORARY;
    if (!(flags & IFA_F_PERMANENT)) bsd |= IN6_IFF_AUTOCONF;
    return bsd;
}

std::string ipv4Mask(int prefixLength) {
    const std::uint32_t mask = prefixLength == 0 ? 0 : ~0u << (32 - prefixLength);
    const std::uint32_t network = htonl(mask);
    return addressText(AF_INET, &network);
}

cf::CFMutableArrayRef newArray() {
    return cf::CFArrayCreateMutable(nullptr, 0, &cf::kCFTypeArrayCallBacks);
}

void appendText(const cf::CFMutableArrayRef& array, const std::string& text) {
    cf::CFArrayAppendValue(array, cf::CFSTR(text.c_str()));
}

void appendNumber(const cf::CFMutableArrayRef& array, std::int32_t value) {
    cf::CFArrayAppendValue(array, cf::CFNumberCreate(nullptr, cf::kCFNumberSInt32Type, &value));
}

}  // namespace

// The name must be nonempty and without a slash, and the suffix must be exactly IPv4 or IPv6.
// ".../en0/IPv4" gives en0 and AF_INET, while ".../en0/IPv4/x" is rejected. name and family are
// written only on success.
bool parseInterfaceStateKey(const std::string& key, std::string& name, int& family) {
    const std::string prefix = "State:/Network/Interface/";
    if (key.compare(0, prefix.size(), prefix) != 0) return false;
    const std::size_t slash = key.find('/', prefix.size());
    if (slash == std::string::npos || slash == prefix.size()) return false;
    const std::string suffix = key.substr(slash + 1);
    if (suffix != "IPv4" && suffix != "IPv6") return false;
    name = key.substr(prefix.size(), slash - prefix.size());
    family = suffix == "IPv4" ? AF_INET : AF_INET6;
    return true;
}

// An unknown interface and an interface without addresses both give null without calling fail.
// Only a failed kernel read is reported through fail. IPv4 entries carry SubnetMasks and, when any
// address has one, BroadcastAddresses. IPv6 entries carry PrefixLength and Flags instead.
cf::CFDictionaryRef interfaceState(const std::string& name, int family) {
    const unsigned index = ::if_nametoindex(name.c_str());
    std::vector<KernelAddress> addresses;
    if (index == 0) return nullptr;
    if (const int error = readAddresses(family, index, addresses); error != 0) {
        fail(kSCStatusFailed, "reading the addresses of " + name + ": " + std::strerror(error));
        return nullptr;
    }
    if (addresses.empty()) return nullptr;

    const std::string unspecified = family == AF_INET ? "0.0.0.0" : "::";
    bool anyPeer = false, anyBroadcast = false;
    cf::CFMutableArrayRef texts = newArray(), peers = newArray(), broadcasts = newArray(),
                          masks = newArray(), prefixes = newArray(), flags = newArray();
    for (const KernelAddress& address : addresses) {
        appendText(texts, address.address);
        appendText(peers, address.peer.empty() ? unspecified : address.peer);
        appendText(broadcasts, address.broadcast.empty() ? unspecified : address.broadcast);
        anyPeer = anyPeer || !address.peer.empty();
        anyBroadcast = anyBroadcast || !address.broadcast.empty();
        if (family == AF_INET) {
            appendText(masks, ipv4Mask(address.prefixLength));
        } else {
            appendNumber(prefixes, address.prefixLength);
            appendNumber(flags, bsdFlags(address.flags));
        }
    }
    cf::CFMutableDictionaryRef entry = cf::CFDictionaryCreateMutable(
        nullptr, 0, &cf::kCFCopyStringDictionaryKeyCallBacks, &cf::kCFTypeDictionaryValueCallBacks);
    cf::CFDictionarySetValue(entry, cf::CFSTR("Addresses"), texts);
    // The padded DestAddresses array is added only when at least one address has a peer.
    if (anyPeer) cf::CFDictionarySetValue(entry, cf::CFSTR("DestAddresses"), peers);
    if (family == AF_INET) {
        cf::CFDictionarySetValue(entry, cf::CFSTR("SubnetMasks"), masks);
        if (anyBroadcast)
            cf::CFDictionarySetValue(entry, cf::CFSTR("BroadcastAddresses"), broadcasts);
    } else {
        cf::CFDictionarySetValue(entry, cf::CFSTR("PrefixLength"), prefixes);
        cf::CFDictionarySetValue(entry, cf::CFSTR("Flags"), flags);
    }
    return entry;
}

}  // namespace sc::detail
