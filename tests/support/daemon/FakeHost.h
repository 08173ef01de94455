#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/HostRestore.h"
#include "host/HostSession.h"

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

// The network library of the session's host steps, on a host the test describes: its adapters
// and which addresses its interfaces hold (its routes are the routing table's). Every change is
// recorded ("force dns <adapter> <servers>", "mirror <device>").
class FakeLibrary : public RecordedCalls, public HostLibrary {
public:
    using RecordedCalls::RecordedCalls;

    struct Adapter {
        std::string name;
        bool autoDns = false;
        std::string servers;
    };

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
    bool setDns(const std::string& servers, const std::string& adapter) override {
        return answer("force dns " + adapter + " " + servers);
    }
    void mirror(const std::string& device) override { answer("mirror " + device); }
    std::string interfaceHolding(const std::string& address, const std::string& except) override {
        const auto holder = holders.find(address);
        return holder == holders.end() || holder->second == except ? "" : holder->second;
    }

    std::map<int32_t, Adapter> adapters;
    std::map<std::string, std::string> holders;  // address -> the interface that holds it
};

}  // namespace testsupport
