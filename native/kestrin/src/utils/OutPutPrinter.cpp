/*
 * Formats network data as fixed-width text tables on std::wcout. printNetInterfaces and
 * printDefaultGateways each write a title and a header, then one row per element of the caller's
 * array; the interface rows go through printAdapterEntity. Every line ends with std::endl, which
 * flushes.
 */
#include "utils/OutPutPrinter.h"

#include <iomanip>
#include <iostream>

#include "records/TextConversions.h"

namespace {
// Any nonzero flag counts as true, so a field holding 2 or -1 also prints True.
const wchar_t* yesNo(int flag) { return flag != 0 ? L"True" : L"False"; }
}  // namespace

// Through the wide stream like the tables: a stream keeps the orientation of its first write.
void OutPutPrinter::printMessage(std::string message) {
    std::wcout << records::widen(message) << std::endl;
}

void OutPutPrinter::printNetInterfaces(AdapterEntity* entities, int count) {
    if (entities == nullptr) {
        return;
    }
    std::wostream& out = std::wcout;
    out << std::endl << L"Net interfaces: " << std::endl;
    // std::setw applies only to the next insertion, so each column sets its own width; std::left
    // stays set on wcout after this returns.
    out << std::left << std::setw(10) << L"UUID" << std::setw(8) << L"Caption" << std::setw(18)
        << L"IPAddress" << std::setw(18) << L"NetMask" << std::setw(18) << L"DefaultIPGateway"
        << std::setw(6) << L"DHCP" << std::setw(6) << L"AutoDNS" << std::endl;
    // count is not checked against the array; a count of zero or less prints only the title and
    // the header.
    for (int i = 0; i < count; ++i) {
        printAdapterEntity(entities[i]);
    }
}

void OutPutPrinter::printAdapterEntity(AdapterEntity& entity) {
    std::wostream& out = std::wcout;
    out << std::left << std::setw(10) << entity.UUID << std::setw(8) << entity.Caption
        << std::setw(18) << entity.IPAddress << std::setw(18) << entity.NetMask << std::setw(18)
        << entity.DefaultIPGateway << std::setw(6) << yesNo(entity.IsDHCPEnabled) << L"DNS: ";
    // Reads DnsArraySize entries of DNS and joins them with a comma and a space, without padding;
    // zero entries leave only the label.
    for (int i = 0; i < entity.DnsArraySize; ++i) {
        out << (i > 0 ? L", " : L"") << entity.DNS[i];
    }
    out << std::setw(6) << L" " << yesNo(entity.IsAutoDNS) << std::endl;
}

void OutPutPrinter::printDefaultGateways(GateWayInfo* gateways, int count) {
    if (gateways == nullptr) {
        return;
    }
    std::wostream& out = std::wcout;
    out << std::endl << L"Default gateways: " << std::endl;
    out << std::left << std::setw(18) << L"NextHop" << std::setw(18) << L"Mask" << std::setw(18)
        << L"Destination" << std::setw(18) << L"Metric1" << std::setw(15) << L"InterfaceIndex"
        << std::setw(14) << L"InterfaceName" << std::endl;
    for (int i = 0; i < count; ++i) {
        const GateWayInfo& route = gateways[i];
        out << std::setw(18) << route.NextHop << std::setw(18) << route.Mask << std::setw(18)
            << route.NetworkDestination << std::setw(8) << route.Metric1 << std::setw(15)
            << route.InterfaceIndex << std::setw(14) << route.InterfaceName << std::endl;
    }
}
