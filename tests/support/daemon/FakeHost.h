#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HostRestore.h"
#include "HostSession.h"

namespace testsupport {

// Calls recorded in a list of operations shared with the test's routing table
// (FakeRouteTable::operations), so that the order across them shows; a call whose text is in
// `refusing` fails.
class RecordedCalls {
public:
    explicit RecordedCalls(std::vector<std::string>& operations) : operations(operations) {}

    std::set<std::string> refusing;

protected:
    bool answer(const std::string& operation) {
        operations.push_back(operation);
        return refusing.count(operation) == 0;
    }

private:
    std::vector<std::string>& operations;
};

// The restore's settings outside the routing table, each call recorded.
class FakeSettings : public RecordedCalls, public HostSettings {
public:
    using RecordedCalls::RecordedCalls;

    bool putBackDefaultRoute(const std::string& gateway, long long index,
                             long long metric) override {
        return answer("default-route via " + gateway + " on " + std::to_string(index) + " metric " +
                      std::to_string(metric));
    }
    bool setDns(const std::string& adapter, const std::string& servers) override {
        return answer("dns " + adapter + " " + servers);
    }
    bool removeRoute(const std::string& destination, const std::string& mask,
                     const std::string& gateway) override {
        return answer("remove route " + destination + "/" + mask + " via " + gateway);
    }
    bool removeMirror(const std::string& name) override { return answer("remove mirror " + name); }
    bool addRoute(const std::string& destination, const std::string& mask,
                  const std::string& gateway, long long index, long long metric) override {
        return answer("add route " + destination + "/" + mask + " via " + gateway + " on " +
                      std::to_string(index) + " metric " + std::to_string(metric));
    }
    bool removePacketFilter(const std::string& table) override {
        return answer("remove packet filter " + table);
    }
};

// The network library of the session's host steps, on a host the test describes: its default
// route and adapters, which routes its table lists and which addresses its interfaces hold.
// Every change is recorded ("force dns <adapter> <servers>", "mirror <device>", "set route
// <destination>/<mask> via <gateway> on <index>", "remove tunnel routes on <device>: <count>").
class FakeLibrary : public RecordedCalls, public HostLibrary {
public:
    using RecordedCalls::RecordedCalls;

    struct Adapter {
        std::string name;
        bool autoDns = false;
        std::string servers;
    };

    bool defaultRoute(bool& found, int32_t& index, std::string& gateway, int32_t& metric) override {
        if (defaultIndex > 0) {
            index = defaultIndex;
            gateway = defaultGateway;
            metric = defaultMetric;
            found = true;
        }
        return readable;
    }
    bool adapterDns(int32_t index, std::string& name, bool& autoDns,
                    std::string& servers) override {
        const auto adapter = adapters.find(index);
        if (adapter == adapters.end()) {
            return false;
        }
        name = adapter->second.name;
        autoDns = adapter->second.autoDns;
        servers = autoDns ? "" : adapter->second.servers;
        return true;
    }
    // Listed when in `listed` ("destination/mask via gateway", or "destination/mask" for any
    // gateway); -1 while the table is not readable.
    int routeListing(const std::string& destination, const std::string& mask,
                     const std::string& gateway) override {
        if (!readable) {
            return -1;
        }
        const std::string key = destination + "/" + mask;
        return listed.count(gateway.empty() ? key : key + " via " + gateway) != 0 ? 1 : 0;
    }
    void removeTunnelRoutes(const std::vector<fw_request::RouteInfo>& reported,
                            const std::string& tunnelDevice) override {
        answer("remove tunnel routes on " + tunnelDevice + ": " + std::to_string(reported.size()));
    }
    bool addRoute(std::size_t, const fw_request::RouteInfo& route,
                  const std::string& index) override {
        const bool added = answer("set route " + route.networkDestAddr + "/" + route.mask +
                                  " via " + route.gateway + " on " + index);
        if (added) {
            listed.insert(route.networkDestAddr + "/" + route.mask + " via " + route.gateway);
        }
        return added;
    }
    bool setDns(const std::string& servers, const std::string& adapter) override {
        return answer("force dns " + adapter + " " + servers);
    }
    void mirror(const std::string& device) override { answer("mirror " + device); }
    bool visitListed(const fw_request::RouteInfo&, const ListedVisit&) override { return readable; }
    bool hasHostRoute(const std::string& address) override {
        return listed.count(address + "/host") != 0;
    }
    std::string interfaceHolding(const std::string& address, const std::string& except) override {
        const auto holder = holders.find(address);
        return holder == holders.end() || holder->second == except ? "" : holder->second;
    }

    bool readable = true;
    int32_t defaultIndex = 0;  // no default route while 0
    std::string defaultGateway;
    int32_t defaultMetric = 0;
    std::map<int32_t, Adapter> adapters;
    std::set<std::string> listed;
    std::map<std::string, std::string> holders;  // address -> the interface that holds it
};

}  // namespace testsupport
