#pragma once

#include <string>
#include <vector>

#include "records/Records.h"

// Every network operation of the library. Managers hold no state; each C export builds one,
// calls it and drops it. Results of type long: 0 or more for success, -1 for failure.
// Threading: every operation runs on its caller's thread, takes no lock and blocks on the system
// calls it makes; the exceptions are named in UnixRouteManager.
class RouteManager {
public:
    virtual ~RouteManager() {}

    virtual std::vector<AdapterEntity> GetAllNetInterfaces() = 0;
    virtual long GetNetInterfaceByID(std::wstring adapterName, AdapterEntity& entity) = 0;
    virtual long GetNetAdapterAvailability(std::wstring adapterName, AdapterStatus& status) = 0;
    virtual long SetDNSForAdapter(std::wstring adapterName, std::vector<std::wstring> servers) = 0;
    virtual long RemoveDNSForAdapter(std::wstring adapterName) = 0;
    virtual long SetDNS(std::vector<std::wstring> servers) = 0;
    virtual long RemoveDNS(std::vector<std::wstring> servers) = 0;
    virtual long SubscribeDNSChanges() = 0;
    virtual long UnsubscribeDNSChanges() = 0;
    virtual long DhcpToStatic(std::wstring adapterName) = 0;
    virtual long StaticToDhcp(std::wstring adapterName) = 0;
    virtual long DefaultGateways(std::vector<GateWayInfo>& gateways) = 0;
    virtual long SetDefaultGateway(std::string gateway, std::string mask, int metric,
                                   int interfaceIndex) = 0;
    virtual long RemoveDefaultGateway() = 0;
    virtual long SetDefaultGatewayForAddress(std::string destination, std::string mask,
                                             std::string gateway) = 0;
    virtual long RemoveDefaultGatewayForAddress(std::string destination, std::string mask) = 0;
    virtual long SetRoute(std::string destination, std::string mask, std::string gateway,
                          int metric, int interfaceIndex) = 0;
    virtual long SetRoute(std::string destination, std::string mask, std::string gateway,
                          int metric, std::string interfaceName) = 0;
    virtual long RemoveRoute(std::string destination, std::string mask) = 0;
    virtual long RemoveRoute(std::string destination, std::string mask, std::string gateway) = 0;
    virtual long SetDNSOverDHCP(std::wstring adapterName, bool mode,
                                std::vector<std::string> servers, std::string& error) = 0;
    virtual bool IsDNSOverDHCP(std::wstring adapterName, std::string& error) = 0;
    virtual long SetIPv6Resolve(std::wstring interfaceName) = 0;
    virtual long RemoveIPv6Resolve(std::wstring interfaceName) = 0;
};
