#pragma once

// The records the library exchanges with its callers. Their layout is part of the calling
// interface: the daemon reads the fields directly, the Java mirror copies them field by field.

#include <string>
#include <vector>

// A route handed to the library; absent fields are null. Owned by the caller: the library reads
// it during the call only and never changes it.
struct NetworkRoute {
    const char* NetworkDestAddress;
    const char* Mask;
    const char* GatewayAddress;
    const char* Metric;
    const char* InterfaceIndex;
    const char* InterfaceName;
};

// One IPv4 route with an IPv4 gateway, as read from the routing table.
struct GateWayInfo {
    wchar_t NextHop[512];
    wchar_t Mask[512];
    wchar_t NetworkDestination[512];
    int Metric1;
    int InterfaceIndex;
    wchar_t InterfaceName[512];
};

// One IPv4 address of one interface. `DNS` points to `DnsArraySize` texts in a block of its own.
struct AdapterEntity {
    wchar_t Reserved[512];
    wchar_t Caption[512];
    wchar_t UUID[512];
    int Index;
    int InterfaceIndex;
    wchar_t IPAddress[512];
    int IsDHCPEnabled;
    wchar_t NetMask[512];
    wchar_t DefaultIPGateway[512];
    int Metric;
    int DnsArraySize;
    int IsAutoDNS;
    wchar_t (*DNS)[512];
};

// A DNS-over-DHCP request, packed to 4 bytes like the host that builds it.
#pragma pack(push, 4)
struct DNSOverDHCP {
    wchar_t Adapter[512];
    int Mode;
    std::vector<std::string> DNS;
};
#pragma pack(pop)

enum AdapterStatus : int { AVAILABLE = 0, DISCONNECTED = 1, DISABLED = 2 };
