// The table printer's output, captured from the wide console stream.

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <iostream>
#include <sstream>
#include <string>

#include "bridges/NativeRouteManagerAPI.h"
#include "utils/OutPutPrinter.h"

namespace {

// Takes over std::wcout while alive and gives its state back afterwards.
class WideCapture {
public:
    // The buffer is declared before previous, so it is already built when the stream is pointed at
    // it. The flags are saved so that widths or alignment set by the printer cannot leak into
    // later output.
    WideCapture() : previous(std::wcout.rdbuf(&buffer)), flags(std::wcout.flags()) {}
    // The original buffer and flags are restored even when an expectation fails inside the
    // capture's scope.
    ~WideCapture() {
        std::wcout.rdbuf(previous);
        std::wcout.flags(flags);
    }
    std::wstring text() const { return buffer.str(); }

private:
    std::wstringbuf buffer;
    std::wstreambuf* previous;
    std::ios_base::fmtflags flags;
};

// The whole struct is zeroed first, so every text field not copied reads as an empty string. The
// DNS rows are a heap block that the caller must free with delete[].
AdapterEntity entity(const wchar_t* name, const wchar_t* caption, const wchar_t* address,
                     const wchar_t* mask, const wchar_t* gateway, int dhcp, int autoDns,
                     std::initializer_list<const wchar_t*> dns) {
    AdapterEntity e;
    std::memset(&e, 0, sizeof e);
    std::wcscpy(e.UUID, name);
    std::wcscpy(e.Caption, caption);
    std::wcscpy(e.IPAddress, address);
    std::wcscpy(e.NetMask, mask);
    std::wcscpy(e.DefaultIPGateway, gateway);
    e.IsDHCPEnabled = dhcp;
    e.IsAutoDNS = autoDns;
    e.DnsArraySize = static_cast<int>(dns.size());
    // The block has one row more than there are servers, and each row holds 512 wide characters.
    e.DNS = new wchar_t[dns.size() + 1][512];
    int i = 0;
    for (const wchar_t* server : dns) std::wcscpy(e.DNS[i++], server);
    return e;
}

// The struct is zeroed, as in entity(), so fields that are not set stay empty or zero.
GateWayInfo gateway(const wchar_t* next, const wchar_t* mask, const wchar_t* destination,
                    int metric, int index, const wchar_t* name) {
    GateWayInfo g;
    std::memset(&g, 0, sizeof g);
    std::wcscpy(g.NextHop, next);
    std::wcscpy(g.Mask, mask);
    std::wcscpy(g.NetworkDestination, destination);
    g.Metric1 = metric;
    g.InterfaceIndex = index;
    std::wcscpy(g.InterfaceName, name);
    return g;
}

// The columns are padded to fixed widths, and the expected rows below line up with these headers.
const std::wstring kInterfaceHeader =
    L"UUID      Caption IPAddress         NetMask           DefaultIPGateway  DHCP  AutoDNS\n";
const std::wstring kGatewayHeader =
    L"NextHop           Mask              Destination       Metric1           InterfaceIndex "
    L"InterfaceName \n";

// The first entity shows the DNS list written between the DHCP and AutoDNS columns. The second has
// an overlong UUID, an empty gateway and no DNS servers, which still prints "DNS: ".
TEST(OutPutPrinterTest, InterfaceTable) {
    AdapterEntity entities[] = {
        entity(L"en0", L"", L"10.0.0.5", L"255.255.255.0", L"10.0.0.1", 0, 1,
               {L"10.0.0.1", L"10.0.0.2"}),
        entity(L"averyverylongname", L"cap", L"10.0.0.6", L"255.0.0.0", L"", 1, 0, {}),
    };
    OutPutPrinter printer;
    {
        WideCapture capture;
        printer.printNetInterfaces(entities, 2);
        EXPECT_EQ(capture.text(),
                  L"\nNet interfaces: \n" + kInterfaceHeader +
                      // The DNS list sits between the DHCP and AutoDNS values.
                      L"en0               10.0.0.5          255.255.255.0     10.0.0.1          "
                      L"False DNS: 10.0.0.1, 10.0.0.2      True\n"
                      // A value longer than its column is written whole.
                      L"averyverylongnamecap     10.0.0.6          255.0.0.0                     "
                      L"      True  DNS:       False\n");
    }
    {
        WideCapture capture;
        // A count of 0 prints the title and header with no rows, while a null array prints nothing
        // at all, not even the title.
        printer.printNetInterfaces(entities, 0);
        EXPECT_EQ(capture.text(), L"\nNet interfaces: \n" + kInterfaceHeader);
    }
    {
        WideCapture capture;
        printer.printNetInterfaces(nullptr, 2);
        EXPECT_EQ(capture.text(), L"");
    }
    // This frees the DNS blocks that entity() allocated.
    for (AdapterEntity& e : entities) delete[] e.DNS;
}

// The gateway rows show that a negative metric prints signed and that an overlong interface name
// is written whole without trailing padding.
TEST(OutPutPrinterTest, GatewayTable) {
    GateWayInfo gateways[] = {
        gateway(L"10.0.0.1", L"0.0.0.0", L"0.0.0.0", 100, 4, L"en0"),
        gateway(L"10.0.0.9", L"255.255.0.0", L"10.20.0.0", -1, 12, L"averylonginterface"),
    };
    OutPutPrinter printer;
    {
        WideCapture capture;
        printer.printDefaultGateways(gateways, 2);
        // The metric column is 8 wide under an 18-wide header.
        EXPECT_EQ(capture.text(),
                  L"\nDefault gateways: \n" + kGatewayHeader +
                      L"10.0.0.1          0.0.0.0           0.0.0.0           100     4           "
                      L"   en0           \n"
                      L"10.0.0.9          255.255.0.0       10.20.0.0         -1      12          "
                      L"   averylonginterface\n");
    }
    {
        WideCapture capture;
        // A negative count is treated like zero rows: the title and header still appear.
        printer.printDefaultGateways(gateways, -1);
        EXPECT_EQ(capture.text(), L"\nDefault gateways: \n" + kGatewayHeader);
    }
    {
        WideCapture capture;
        printer.printDefaultGateways(nullptr, 2);
        EXPECT_EQ(capture.text(), L"");
    }
}

// printMessage takes a narrow string but writes to the wide stream with a newline after each
// message, so an empty message adds a lone "\n".
TEST(OutPutPrinterTest, MessagesGoThroughTheWideStreamToo) {
    WideCapture capture;
    OutPutPrinter printer;
    printer.printMessage("Route was set");
    printer.printMessage("");
    EXPECT_EQ(capture.text(), L"Route was set\n\n");
}

}  // namespace
