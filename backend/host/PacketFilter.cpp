// The kill switch's nftables table: recorded, made and made again through libnftables.
#include "host/PacketFilter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>

#include <cstring>
#include <mutex>

#include "base/Utilities.h"
#include "host/SocketMark.h"

PacketFilter::PacketFilter(HostJournal& journal, Runner run, Addresses addresses,
                           std::function<void(const std::string&)> notice)
    : journal(journal),
      run(std::move(run)),
      addresses(std::move(addresses)),
      notice(std::move(notice)) {
    // The only field of the filter input fixed at construction: the same mark the name resolver
    // puts on its sockets.
    input.mark = kKillSwitchMark;
}

HostChange PacketFilter::change() { return HostChange::packetFilter(filterrules::kTableName); }

bool PacketFilter::hold() {
    // The table is recorded before any rule is run, and only once. A later hold, such as one after
    // a network change, finds the record and adds no second one.
    if (!journal.contains(change()) && !journal.add(change())) {
        notice("Kill switch not engaged: its packet filter could not be recorded, so none is made");
        return false;
    }
    // Read afresh on each hold, so the link networks that pass follow the host's current
    // addresses. A failed read clears any partial list.
    input.addresses.clear();
    if (!addresses(input.addresses)) {
        writeLog("The host's addresses cannot be read: no link's own network passes");
        input.addresses.clear();
    }
    const filterrules::FilterRules rules = filterrules::rulesFor(input);
    const std::string error = run(filterrules::holdScript(rules));
    if (!error.empty()) {
        notice("Kill switch's packet filter not made: " + error);
        return false;
    }
    // Kept only once nftables has accepted the script, so `applied` always matches what is in
    // place.
    applied = rules;
    return true;
}

std::string runNftables(const std::string& script) {
    // All nftables runs in the process go one at a time. Each gets a fresh context, freed before
    // returning.
    static std::mutex serial;
    const std::lock_guard<std::mutex> lock(serial);
    nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (context == nullptr) {
        return "nftables could not be opened";
    }
    // Buffering captures nftables' messages instead of letting them print. The error text loses
    // trailing newlines, so "Error: …\n" becomes "Error: …".
    nft_ctx_buffer_output(context);
    nft_ctx_buffer_error(context);
    std::string error;
    if (nft_run_cmd_from_buffer(context, script.c_str()) != 0) {
        const char* text = nft_ctx_get_error_buffer(context);
        error = text != nullptr && text[0] != '\0' ? text : "nftables refused the transaction";
        while (!error.empty() && error.back() == '\n') {
            error.pop_back();
        }
    }
    nft_ctx_free(context);
    return error;
}

namespace {

// The number of leading one bits of a netmask.
int prefixOf(const unsigned char* mask, std::size_t size) {
    int prefix = 0;
    for (std::size_t i = 0; i < size; ++i) {
        prefix += __builtin_popcount(mask[i]);
    }
    return prefix;
}

}  // namespace

bool hostAddresses(std::vector<filterrules::HostAddress>& addresses) {
    addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_name == nullptr) {
            // Entries without an address or mask, such as a link with no address, are skipped.
            continue;
        }
        filterrules::HostAddress address;
        char text[INET6_ADDRSTRLEN] = {};
        address.family = entry->ifa_addr->sa_family;
        if (address.family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            address.prefix = prefixOf(reinterpret_cast<const unsigned char*>(&mask->sin_addr),
                                      sizeof mask->sin_addr);
        } else if (address.family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            address.prefix = prefixOf(reinterpret_cast<const unsigned char*>(&mask->sin6_addr),
                                      sizeof mask->sin6_addr);
        } else {
            // Entries of other families, such as getifaddrs' link-layer ones, are skipped.
            continue;
        }
        // An IPv4 address's label ("eth0:1") names its link before the colon.
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));
        address.address = text;
        // if_nametoindex gives 0 for a name it does not know.
        address.interfaceIndex = static_cast<int>(::if_nametoindex(name.c_str()));
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return true;
}
