// The interface state mirror: a tunnel's (and a veth's) live IPv6 and IPv4 state copied into the
// dynamic store's service entries, compared with what `ip -j addr` shows, read back by another
// process (Python) from the store's file, and removed again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "IpJson.h"
#include "IsolatedNamespace.h"
#include "PropertyLists.h"
#include "ScratchStores.h"
#include "Shell.h"
#include "management/osx/OSXRouteManager.h"
#include "records/TextConversions.h"
#include "sysconfig/SCDynamicStore.h"

namespace {

using testsupport::IsolatedNamespace;
using testsupport::propertyListJson;
using testsupport::pythonJson;
using testsupport::readFile;
using testsupport::runOrFail;
using testsupport::ScratchStores;
using testsupport::uniqueName;
using testsupport::writePropertyList;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    // Joins the items with commas inside brackets. `out.size() > 1` is true only once an item
    // follows the opening bracket, so the first item gets no comma. For example {"'a'","'b'"}
    // gives "['a','b']", and an empty vector gives "[]".
    for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
    return out + "]";
}

// The service entry the mirror must write for `family` of `device`, as a Python literal built
// from `ip -j addr`; "" when the device has no address of the family.
std::string expectedEntry(const std::string& device, int family) {
    // Chooses the IPv6 form of the entry: `ip -6`, "::" as the placeholder peer, and the extra
    // Flags and PrefixLength lists.
    const bool six = family == AF_INET6;
    std::vector<std::string> addresses, peers, flags, prefixes;
    bool anyPeer = false;
    // Each element of the JSON array is one link. A link without "addr_info" adds nothing, so a
    // device with no address of the family ends with an empty `addresses`.
    for (const auto& link : testsupport::ipJson(std::string("ip -j ") + (six ? "-6" : "-4") +
                                                " addr show dev " + device)) {
        const auto info = link.second.get_child_optional("addr_info");
        if (!info) continue;
        for (const auto& address : *info) {
            const auto& a = address.second;
            addresses.push_back(quoted(a.get<std::string>("local")));
            // "address" is present only for addresses configured with a peer; otherwise it reads
            // as "".
            const std::string peer = a.get<std::string>("address", "");
            // If any address has a peer, every address gets a DestAddresses slot. Addresses
            // without a peer get the family's unspecified address, so that the lists stay aligned
            // by index with Addresses.
            anyPeer = anyPeer || !peer.empty();
            peers.push_back(quoted(peer.empty() ? (six ? "::" : "0.0.0.0") : peer));
            prefixes.push_back(a.get<std::string>("prefixlen"));
            // Each flag that `ip` reports as true ORs its value into the address's number. For
            // example, "nodad" together with "dynamic" gives 0x20 | 0x40 = 96.
            int bits = 0;
            const struct {
                const char* key;
                int flag;
            } known[] = {{"tentative", 0x02}, {"dadfailed", 0x04}, {"deprecated", 0x10},
                         {"nodad", 0x20},     {"dynamic", 0x40},   {"temporary", 0x80}};
            for (const auto& k : known) {
                if (a.get<bool>(k.key, false)) bits |= k.flag;
            }
            flags.push_back(std::to_string(bits));
        }
    }
    // An empty result tells expectMirrored that no IPv4 keys are expected at all.
    if (addresses.empty()) return "";
    std::string entry = "{'Addresses':" + list(addresses);
    // DestAddresses appears only when some address had a peer. Flags and PrefixLength appear only
    // for IPv6, and InterfaceName is always the last key.
    if (anyPeer) entry += ",'DestAddresses':" + list(peers);
    if (six) entry += ",'Flags':" + list(flags) + ",'PrefixLength':" + list(prefixes);
    return entry + ",'InterfaceName':" + quoted(device) + "}";
}

// The keys of the store's file that name `device`, as JSON.
std::string keysOf(const ScratchStores& stores, const std::string& device) {
    // The Python expression runs with the parsed file bound to `p`. The slashes around the name
    // keep a device from matching a longer name it prefixes: '/ab/' does not contain '/a/'.
    // Sorting makes the result independent of the file's key order.
    return propertyListJson(stores.dynamicStoreFile(),
                            "sorted(k for k in p if '/" + device + "/' in k)");
}

// Builds the expected keys already in Python's sorted order, because "Setup:" sorts before
// "State:" and "IPv4" before "IPv6". Without IPv4, only the two IPv6 keys are listed.
std::string serviceKeys(const std::string& device, bool withIpv4) {
    std::vector<std::string> keys;
    for (const char* prefix : {"Setup:", "State:"}) {
        for (const char* family : {"IPv4", "IPv6"}) {
            if (withIpv4 || std::string(family) == "IPv6") {
                keys.push_back(
                    quoted(std::string(prefix) + "/Network/Service/" + device + "/" + family));
            }
        }
    }
    return pythonJson(list(keys));
}

// Expects the four (or, without IPv4, two) service entries of `device` to mirror its state now.
void expectMirrored(const ScratchStores& stores, const std::string& device) {
    // The IPv4 entry is computed first because whether it is empty decides which keys are
    // expected.
    const std::string ipv4 = expectedEntry(device, AF_INET);
    EXPECT_EQ(keysOf(stores, device), serviceKeys(device, !ipv4.empty()));
    // Both the State: and Setup: entries must carry the same mirrored content.
    for (const char* prefix : {"State:", "Setup:"}) {
        const std::string key = std::string(prefix) + "/Network/Service/" + device;
        EXPECT_EQ(propertyListJson(stores.dynamicStoreFile(), "p['" + key + "/IPv6']"),
                  pythonJson(expectedEntry(device, AF_INET6)))
            << key;
        if (!ipv4.empty()) {
            EXPECT_EQ(propertyListJson(stores.dynamicStoreFile(), "p['" + key + "/IPv4']"),
                      pythonJson(ipv4))
                << key;
        }
    }
}

// A store that already holds an unrelated entry, which the mirror must keep.
const char kOtherEntry[] = "{'State:/Network/Global/IPv4':{'PrimaryService':'S-1'}}";

TEST(StateMirrorTest, MirrorsTheLiveStateOfTheInterface) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string tun = uniqueName("utn"), veth = uniqueName("vth"),
                          vethPeer = uniqueName("vtp"), six = uniqueName("six"),
                          sixPeer = uniqueName("sxp");
        // The setup gives three kinds of device. The tun has peers in both families. The veth has
        // two IPv4 and two IPv6 addresses; `preferred_lft 0` makes fd00:9::2 deprecated, so a flag
        // bit shows up. `six` has IPv6 only, so only its two IPv6 keys are expected.
        for (const std::string& command : {
                 "ip tuntap add mode tun name " + tun,
                 "ip addr add 10.8.0.2 peer 10.8.0.1 dev " + tun,
                 "ip -6 addr add fd00:8::2 peer fd00:8::1 dev " + tun + " nodad",
                 "ip link set " + tun + " up",
                 "ip link add " + veth + " type veth peer name " + vethPeer,
                 "sysctl -qw net.ipv6.conf." + veth + ".accept_dad=0",
                 "ip addr add 10.9.0.1/24 dev " + veth,
                 "ip addr add 10.9.1.1/16 dev " + veth,
                 "ip -6 addr add fd00:9::1/64 dev " + veth + " nodad",
                 "ip -6 addr add fd00:9::2/112 dev " + veth + " valid_lft 3600 preferred_lft 0",
                 "ip link set " + veth + " up",
                 "ip link set " + vethPeer + " up",
                 "ip link add " + six + " type veth peer name " + sixPeer,
                 "ip -6 addr add fd00:a::1/64 dev " + six + " nodad",
             }) {
            runOrFail(command);
        }
        struct Case {
            const char* name;
            std::string device;
        };
        for (const Case& c :
             {Case{"tunnel with peers", tun},
              Case{"veth: link-local, autoconfigured, no peers", veth}, Case{"IPv6 only", six}}) {
            SCOPED_TRACE(c.name);
            // Each case gets a fresh store seeded with the unrelated entry, so the mirror has to
            // merge into the file rather than replace it.
            const ScratchStores stores;
            writePropertyList(stores.dynamicStoreFile(), kOtherEntry);
            OSXRouteManager manager;
            EXPECT_EQ(manager.SetIPv6Resolve(records::widen(c.device)), 0);
            expectMirrored(stores, c.device);
            EXPECT_EQ(
                propertyListJson(stores.dynamicStoreFile(), "p['State:/Network/Global/IPv4']"),
                pythonJson("{'PrimaryService':'S-1'}"));

            // Again after a change: the entries follow the interface.
            runOrFail("ip -6 addr add fd00:b::7/64 dev " + c.device + " nodad");
            EXPECT_EQ(manager.SetIPv6Resolve(records::widen(c.device)), 0);
            expectMirrored(stores, c.device);

            // Removed, also when removed twice; the other entry stays.
            for (int time = 0; time < 2; ++time) {
                EXPECT_EQ(manager.RemoveIPv6Resolve(records::widen(c.device)), 0);
                EXPECT_EQ(keysOf(stores, c.device), "[]");
            }
            EXPECT_EQ(propertyListJson(stores.dynamicStoreFile(), "list(p)"),
                      pythonJson("['State:/Network/Global/IPv4']"));
        }
    });
}

// No IPv6 entry, or an empty one: -1 and the store's file stays as it was.
TEST(StateMirrorTest, NoIpv6StateWritesNothing) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace&) {
        const std::string off = uniqueName("off"), none = uniqueName("non");
        // `off` has IPv6 disabled and `none` has no address. The loop below also tries a name that
        // was never created and the empty string.
        for (const std::string& command : {
                 "ip link add " + off + " type veth peer name " + uniqueName("ofp"),
                 "sysctl -qw net.ipv6.conf." + off + ".disable_ipv6=1",
                 "ip addr add 10.12.0.1/24 dev " + off,
                 "ip link set " + off + " up",
                 "ip link add " + none + " type veth peer name " + uniqueName("nop"),
             }) {
            runOrFail(command);
        }
        // `empty` has IPv6 addresses, but a stored empty entry stands in for its live one.
        const std::string empty = uniqueName("emp");
        runOrFail("ip link add " + empty + " type veth peer name " + uniqueName("emq") +
                  " && ip -6 addr add fd00:c::1/64 dev " + empty + " nodad");
        // Every name must fail to mirror yet remove with 0.
        for (const std::string& name : {off, none, empty, uniqueName("gon"), std::string()}) {
            SCOPED_TRACE("interface '" + name + "'");
            const ScratchStores stores;
            writePropertyList(stores.dynamicStoreFile(),
                              "{'State:/Network/Global/IPv4':{'PrimaryService':'S-1'},"
                              "'State:/Network/Interface/" +
                                  empty + "/IPv6':{}}");
            // The check compares bytes, so any rewrite counts as a change, even one that keeps the
            // same content.
            const std::string before = readFile(stores.dynamicStoreFile());
            OSXRouteManager manager;
            EXPECT_EQ(manager.SetIPv6Resolve(records::widen(name)), -1);
            EXPECT_EQ(readFile(stores.dynamicStoreFile()), before);
            EXPECT_EQ(manager.RemoveIPv6Resolve(records::widen(name)), 0);
            EXPECT_EQ(readFile(stores.dynamicStoreFile()), before);
        }
    });
}

// A store that cannot be written: both calls fail and the store stays byte for byte as it was,
// whether the lock already exists (the write fails) or not (the lock fails).
TEST(StateMirrorTest, AReadOnlyStoreFailsAndStaysAsItWas) {
    REQUIRE_NET_ADMIN();
    IsolatedNamespace::run([](IsolatedNamespace& ns) {
        // A tmpfs on /var/run keeps the default store path, and the read-only remount below,
        // inside this namespace.
        ns.mountTmpfs("/var/run");
        ASSERT_EQ(::mkdir("/var/run/kestrin", 0755), 0);
        const testsupport::DefaultStores stores;
        // This test uses the default store path, not a scratch file.
        const std::string store = sc::kDefaultDynamicStoreFile;
        const std::string dev = uniqueName("rom");
        runOrFail("ip link add " + dev + " type veth peer name " + uniqueName("rop") +
                  " && ip addr add 10.13.0.1/24 dev " + dev +
                  " && ip -6 addr add fd00:d::1/64 dev " + dev + " nodad");
        struct Case {
            const char* name;
            bool lockFileExists;
        };
        for (const Case c : {Case{"lock file present", true}, Case{"no lock file", false}}) {
            SCOPED_TRACE(c.name);
            // Mirrored once while writable, then the interface changes: a new mirror would differ.
            writePropertyList(store, kOtherEntry);
            OSXRouteManager manager;
            // This first mirror must succeed while the directory is writable. The unlink below
            // asserts that a lock file exists after it.
            ASSERT_EQ(manager.SetIPv6Resolve(records::widen(dev)), 0);
            // Each case adds a different address, so a mirror taken now would differ from the
            // stored one and any write would show in the bytes.
            runOrFail("ip -6 addr add fd00:d::" + std::string(c.lockFileExists ? "2" : "3") +
                      "/64 dev " + dev + " nodad");
            if (!c.lockFileExists) {
                ASSERT_EQ(::unlink((store + ".lock").c_str()), 0);
            }
            const std::string before = readFile(store);
            // The directory listing is kept as well, so a lock or temporary file created during
            // the failing calls is caught.
            const std::string entries = runOrFail("ls -A /var/run/kestrin");
            // The directory is bind-mounted onto itself so that it becomes a mount point
            // `remount,bind,ro` can make read-only.
            ns.bindMount("/var/run/kestrin", "/var/run/kestrin");
            runOrFail("mount -o remount,bind,ro /var/run/kestrin");

            EXPECT_EQ(manager.SetIPv6Resolve(records::widen(dev)), -1);
            EXPECT_EQ(readFile(store), before);
            // Unlike removal for an interface with nothing stored, removal here has to write and
            // so returns -1.
            EXPECT_EQ(manager.RemoveIPv6Resolve(records::widen(dev)), -1);
            EXPECT_EQ(readFile(store), before);
            EXPECT_EQ(runOrFail("ls -A /var/run/kestrin"), entries);
            // Unmounting restores the writable tmpfs directory for the next case.
            runOrFail("umount /var/run/kestrin");
        }
    });
}

}  // namespace
