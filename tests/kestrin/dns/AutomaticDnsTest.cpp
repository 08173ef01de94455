// Whether an adapter's DNS servers are the ones the primary service obtained automatically: the
// dynamic store seeded as a property-list file, read through the manager and through the list.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IsolatedNamespace.h"
#include "PropertyLists.h"
#include "ScratchStores.h"
#include "Shell.h"
#include "bridges/NativeRouteManagerAPI.h"
#include "management/osx/OSXRouteManager.h"
#include "records/TextConversions.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::runOrFail;
using testsupport::ScratchStores;
using testsupport::writePropertyList;

// The global IPv4 entry names S-1 as the primary service, and storeWith attaches the DNS entry to
// that same service.
const char kGlobal[] = "'State:/Network/Global/IPv4':{'PrimaryService':'S-1','Router':'10.0.0.1'}";

// A store holding the global entry and `servers` (a Python list) for the primary service S-1.
std::string storeWith(const std::string& servers) {
    // For example, storeWith("[]") yields a store whose S-1 DNS entry has an empty ServerAddresses
    // list.
    return std::string("{") + kGlobal +
           ",'State:/Network/Service/S-1/DNS':{'ServerAddresses':" + servers +
           ",'DomainName':'corp.example'}}";
}

// An entity whose DNS texts are `servers`; the block lives as long as `block`.
AdapterEntity entityWith(const std::vector<std::string>& servers,
                         std::unique_ptr<wchar_t[][512]>& block) {
    // The entity is value-initialized, so every field not set here is zero. The rows belong to
    // `block`, so the caller's unique_ptr frees them and the entity must not outlive it.
    AdapterEntity entity{};
    block = std::make_unique<wchar_t[][512]>(servers.size() + 1);
    // Each narrow server text is converted into its 512-wide row.
    for (std::size_t i = 0; i < servers.size(); ++i) copyAtoW(block[i], servers[i]);
    entity.DNS = block.get();
    entity.DnsArraySize = static_cast<int>(servers.size());
    return entity;
}

TEST(AutomaticDnsTest, ServersOfThePrimaryServiceAndTheAnswerForAnEntity) {
    struct Case {
        const char* name;
        std::string store;  // Python literal; "" for no store file at all
        std::vector<std::string> automatic;
        std::string error;
        std::vector<std::string> entity;
        bool isAutomatic;
    };
    const std::string ipv4Error = "Cannot retrieve IPv4 data\n";
    const std::string dnsError = "Cannot retrieve DNS data\n";
    const std::vector<Case> cases = {
        {"same servers, other order",
         storeWith("['10.0.0.1','10.0.0.2']"),
         {"10.0.0.1", "10.0.0.2"},
         "",
         {"10.0.0.2", "10.0.0.1"},
         true},
        {"same servers, same order",
         storeWith("['10.0.0.1','10.0.0.2']"),
         {"10.0.0.1", "10.0.0.2"},
         "",
         {"10.0.0.1", "10.0.0.2"},
         true},
        {"one server differs",
         storeWith("['10.0.0.1','10.0.0.2']"),
         {"10.0.0.1", "10.0.0.2"},
         "",
         {"10.0.0.1", "10.0.0.3"},
         false},
        {"counts without pairing",
         storeWith("['10.0.0.1','10.0.0.2']"),
         {"10.0.0.1", "10.0.0.2"},
         "",
         {"10.0.0.1", "10.0.0.1"},
         true},
        {"three automatic, two on the entity",
         storeWith("['10.0.0.1','10.0.0.2','10.0.0.3']"),
         {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
         "",
         {"10.0.0.1", "10.0.0.2"},
         false},
        {"IPv6 server",
         storeWith("['2001:db8::53']"),
         {"2001:db8::53"},
         "",
         {"2001:db8::53"},
         true},
        {"empty automatic list, no entity servers", storeWith("[]"), {}, "", {}, false},
        {"not a text in the list",
         storeWith("['10.0.0.1',7]"),
         {"10.0.0.1"},
         "",
         {"10.0.0.1"},
         true},
        {"no store", "", {}, ipv4Error, {}, false},
        {"no global entry",
         "{'State:/Network/Service/S-1/DNS':{'ServerAddresses':['10.0.0.1']}}",
         {},
         ipv4Error,
         {"10.0.0.1"},
         false},
        {"global entry without primary service",
         "{'State:/Network/Global/IPv4':{'Router':'10.0.0.1'},"
         "'State:/Network/Service/S-1/DNS':{'ServerAddresses':['10.0.0.1']}}",
         {},
         ipv4Error,
         {"10.0.0.1"},
         false},
        {"no DNS entry of the primary service",
         std::string("{") + kGlobal +
             ",'State:/Network/Service/S-2/DNS':{'ServerAddresses':['10.0.0.1']}}",
         {},
         dnsError,
         {"10.0.0.1"},
         false},
        {"DNS entry without servers",
         std::string("{") + kGlobal + ",'State:/Network/Service/S-1/DNS':{'DomainName':'x'}}",
         {},
         dnsError,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh scratch stores. The "no store" case writes no file at all.
        const ScratchStores stores;
        if (!c.store.empty()) writePropertyList(stores.dynamicStoreFile(), c.store);
        OSXRouteManager manager;
        // The error text is preset to "stale" to show that a successful call clears it to ""
        // rather than leaving it untouched.
        std::string error = "stale";
        EXPECT_EQ(manager.getDNSAddressesOverDHCP(error), c.automatic);
        EXPECT_EQ(error, c.error);
        std::unique_ptr<wchar_t[][512]> block;
        AdapterEntity entity = entityWith(c.entity, block);
        EXPECT_EQ(manager.isDHCPConfiguredDNS(entity), c.isAutomatic);
    }
}

TEST(AutomaticDnsTest, InterfaceListReportsAutomaticDns) {
    // The test needs network admin rights and runs inside an isolated namespace whose resolver
    // file lists two name servers.
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        ns.setResolverFile("nameserver 10.53.0.1\nnameserver 10.53.0.2\n");
        runOrFail("ip addr add 10.6.0.1/24 dev lo");
        struct Case {
            const char* name;
            std::string servers;
            int isAutoDns;
        };
        // Only the same set of servers as the resolver file, in any order, gives IsAutoDNS 1. A
        // subset or a set with a differing server gives 0.
        for (const Case& c : {Case{"the resolver's servers", "['10.53.0.2','10.53.0.1']", 1},
                              Case{"one of them", "['10.53.0.1']", 0},
                              Case{"other servers", "['10.53.0.1','10.53.0.9']", 0}}) {
            SCOPED_TRACE(c.name);
            const ScratchStores stores;
            writePropertyList(stores.dynamicStoreFile(), storeWith(c.servers));
            OSXRouteManager manager;
            std::vector<AdapterEntity> list = manager.GetAllNetInterfaces();
            ASSERT_EQ(list.size(), 2u);
            for (AdapterEntity& entity : list) {
                EXPECT_EQ(entity.IsAutoDNS, c.isAutoDns) << to_string(entity.IPAddress);
                // Each entity's DNS block is freed with ReleaseArray.
                ReleaseArray(entity.DNS);
            }
            // The C export hands out the same answer.
            int count = 0;
            // The export writes the number of entries through the pointer and returns an array
            // that the caller frees with ReleaseArray after freeing each entry's DNS block.
            AdapterEntity* exported = ::GetAllNetInterfaces(&count);
            ASSERT_EQ(count, 2);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(exported[i].IsAutoDNS, c.isAutoDns);
                ReleaseArray(exported[i].DNS);
            }
            ReleaseArray(exported);
        }
    });
}

}  // namespace
