package com.ostrel.networking.test;

import com.ostrel.networking.RouteManagerAPI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;

/**
 * Drives the network library's JNI exports from a Java host (run with -Xcheck:jni, inside the
 * namespaces isolated.sh makes): the mirrors are compared field by field with the C exports'
 * records that the records_dump program prints, route changes with `ip -j route`, preference
 * changes with the file as Python's plistlib reads it, DNS-over-DHCP requests with what the
 * preloaded recorder saw reach the C export (the file KESTRIN_DNS_OVER_DHCP_RECORD names).
 *
 * Arguments: the records_dump program.
 */
public final class RouteManagerJniTest {
    private static final RouteManagerAPI api = new RouteManagerAPI();
    private static final String PREFERENCES = "/var/db/kestrin/preferences.plist";
    private static final String DYNAMIC_STORE = "/var/run/kestrin/dynamic-store.plist";
    private static final String PYTHON = "/usr/bin/python3";
    private static int failures = 0;
    private static String dump;

    static void check(boolean ok, String what) {
        System.out.println((ok ? "ok: " : "FAIL: ") + what);
        if (!ok) {
            failures++;
        }
    }

    static void checkEqual(Object expected, Object actual, String what) {
        final boolean same = Objects.equals(expected, actual);
        check(same, what + (same ? "" : "\n  expected: " + expected + "\n  actual:   " + actual));
    }

    /** Standard output of a command, as UTF-8 with malformed bytes replaced; throws on failure. */
    static String run(String... command) throws Exception {
        final ProcessBuilder builder = new ProcessBuilder(command);
        // Only the JVM needs the sanitizer runtimes preloaded.
        builder.environment().remove("LD_PRELOAD");
        builder.redirectError(ProcessBuilder.Redirect.INHERIT);
        final Process process = builder.start();
        final byte[] out = process.getInputStream().readAllBytes();
        final int status = process.waitFor();
        if (status != 0) {
            throw new IllegalStateException(String.join(" ", command) + " exited with " + status);
        }
        return new String(out, StandardCharsets.UTF_8);
    }

    static String sh(String script) throws Exception {
        return run("/bin/sh", "-c", script);
    }

    static List<String> lines(String text) {
        final List<String> result = new ArrayList<>();
        for (String line : text.split("\n")) {
            if (!line.isEmpty()) {
                result.add(line);
            }
        }
        return result;
    }

    /** The JSON text (keys sorted) of the Python `expression` over `p`, the loaded plist. */
    static String plist(String path, String expression) throws Exception {
        return run(PYTHON, "-c",
            "import json,plistlib,sys\n"
                + "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                + "print(json.dumps(eval(sys.argv[2]), sort_keys=True))",
            path, expression)
            .trim();
    }

    static void writePlist(String path, String literal) throws Exception {
        run(PYTHON, "-c",
            "import os,plistlib,sys\n"
                + "os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)\n"
                + "plistlib.dump(eval(sys.argv[2]), open(sys.argv[1], 'wb'))",
            path, literal);
    }

    /** "dst gateway dev metric" of every IPv4 route of the main table. */
    static List<String> routes() throws Exception {
        return lines(sh("ip -j route show table main | " + PYTHON + " -c \"import json,sys\n"
            + "for r in json.load(sys.stdin): print(r['dst'], r.get('gateway', '-'), "
            + "r.get('dev'), r.get('metric', 0))\""));
    }

    static String index(String device) throws Exception {
        return run("ip", "-o", "link", "show", "dev", device).split(":")[0];
    }

    /** The mirror in the layout records_dump prints the C record in (Reserved has no mirror). */
    static String describe(RouteManagerAPI.AdapterEntity e) {
        final StringBuilder text = new StringBuilder();
        text.append(e.Index)
            .append(' ')
            .append(e.UUID)
            .append(" #")
            .append(e.InterfaceIndex)
            .append(' ')
            .append(e.IPAddress)
            .append('/')
            .append(e.NetMask)
            .append(" gw '")
            .append(e.DefaultIPGateway)
            .append("' metric ")
            .append(e.Metric)
            .append(" dhcp ")
            .append(e.IsDHCPEnabled ? 1 : 0)
            .append(" auto ")
            .append(e.IsAutoDNS ? 1 : 0)
            .append(" reserved '' caption '")
            .append(e.Caption)
            .append("' dns");
        if (e.DNS != null) {
            for (String server : e.DNS) {
                text.append(' ').append(server);
            }
        }
        return text.toString();
    }

    static String describe(RouteManagerAPI.GateWayInfo g) {
        return g.NetworkDestination + " mask " + g.Mask + " via " + g.NextHop + " metric "
            + g.Metric1 + " index " + g.InterfaceIndex + " " + g.InterfaceName;
    }

    static List<String> describeAll(RouteManagerAPI.AdapterEntity[] list) {
        final List<String> result = new ArrayList<>();
        for (RouteManagerAPI.AdapterEntity e : list) {
            result.add(e == null ? "null" : describe(e));
        }
        return result;
    }

    /** Every entity of the list is the C record of the same place, its DNS count its array's. */
    static void checkInterfaces(String what) throws Exception {
        final RouteManagerAPI.AdapterEntity[] list = api.GetAllNetInterfaces();
        final List<String> records = lines(run(dump, "interfaces"));
        check(list != null, what + ": a list");
        if (list == null) {
            return;
        }
        checkEqual(records, describeAll(list), what + ": mirrors equal the C records");
        final List<String> inconsistent = new ArrayList<>();
        for (RouteManagerAPI.AdapterEntity e : list) {
            final int servers = e.DNS == null ? 0 : e.DNS.length;
            if (e.DnsArraySize != servers || (e.DnsArraySize == 0 && e.DNS != null)) {
                inconsistent.add(e.UUID + " " + e.DnsArraySize + "/" + servers);
            }
        }
        checkEqual(List.of(), inconsistent, what + ": DnsArraySize is the DNS array's length");
    }

    /** The entities that `property` does not hold for, by index and name. */
    static List<String> violating(
        RouteManagerAPI.AdapterEntity[] list, Predicate<RouteManagerAPI.AdapterEntity> property) {
        final List<String> result = new ArrayList<>();
        for (int i = 0; i < list.length; ++i) {
            if (!property.test(list[i])) {
                result.add(i + " " + list[i].UUID);
            }
        }
        return result;
    }

    public static void main(String[] args) throws Exception {
        dump = args[0];
        final String id = Long.toString(ProcessHandle.current().pid() % 100000);
        final String up = "jvu" + id, peer = "jvp" + id, tun = "jvt" + id, off = "jvd" + id;
        // The shell's name for an interface whose name has the byte 0xFF, which is not UTF-8.
        final String odd = "\"$(printf 'w\\377%s' " + id + ")\"";

        checkEqual(List.of(), lines(run(dump, "gateways")), "no gateway route at first");
        check(api.DefaultGateways() == null, "no gateway routes: null, not an empty array");

        // A veth pair (one end up with two addresses, the other down with one), a tun device up,
        // and veth pairs down: one without addresses, the odd name, one with many addresses.
        sh(String.join(" && ", "ip link add " + up + " type veth peer name " + peer,
            "ip addr add 10.9.0.1/24 dev " + up, "ip addr add 10.9.1.1/24 dev " + up,
            "ip addr add 10.8.0.1/24 dev " + peer, "ip link set " + up + " up",
            "ip tuntap add dev " + tun + " mode tun", "ip addr add 10.66.0.2/24 dev " + tun,
            "ip link set " + tun + " up", "ip link add " + off + " type veth peer name jve" + id,
            "ip link add " + odd + " type veth peer name jvo" + id,
            "ip addr add 10.70.0.1/24 dev " + odd,
            "ip link add jvm" + id + " type veth peer name jvn" + id,
            "for i in $(seq 1 40); do ip addr add 10.71.0.$i/24 dev jvm" + id + "; done",
            "ip route add default via 10.9.0.254 dev " + up + " metric 30",
            "ip route add 10.20.0.0/16 via 10.9.1.2 metric 4"));
        Files.writeString(
            Path.of("/etc/resolv.conf"), "nameserver 10.53.0.1\nnameserver 10.53.0.2\n");
        // The primary service's automatic servers are the resolver's: IsAutoDNS is 1.
        writePlist(DYNAMIC_STORE,
            "{'State:/Network/Global/IPv4': {'PrimaryService': 'P1'}, 'State:/Network/Service/P1/DNS':"
                + " {'ServerAddresses': ['10.53.0.2', '10.53.0.1']}}");

        interfaces(up, tun, id);
        gateways(up);
        routeChanges(up);
        preferences(up, peer);
        resolverAndUnsupported(up);
        availability(up, peer, tun, off);
        emptyLists();

        if (failures == 0) {
            System.out.println("all checks passed");
        } else {
            System.out.println("FAIL: " + failures + " check(s) failed");
        }
        System.exit(failures == 0 ? 0 : 1);
    }

    static void interfaces(String up, String tun, String id) throws Exception {
        checkInterfaces("two resolver servers, automatic");
        final RouteManagerAPI.AdapterEntity[] list = api.GetAllNetInterfaces();
        check(list.length > 40,
            "more entities than -Xcheck:jni allows local references: " + list.length);
        final List<RouteManagerAPI.AdapterEntity> entities = Arrays.asList(list);
        checkEqual(List.of(), violating(list, e -> e.Index == entities.indexOf(e)),
            "Index is the place in the list");
        checkEqual(List.of(),
            violating(list,
                e
                -> e.IsAutoDNS && !e.IsDHCPEnabled
                    && Arrays.equals(e.DNS, new String[] {"10.53.0.1", "10.53.0.2"})),
            "every entity: the resolver's servers, automatic, no DHCP");
        check(entities.stream().anyMatch(e -> e.UUID.equals("w\uFFFD" + id)),
            "a name that is not UTF-8 arrives with U+FFFD in place of the bad byte");

        // glibc's resolver falls back to 127.0.0.1 without servers, so every entity has one.
        Files.writeString(Path.of("/etc/resolv.conf"), "nameserver 10.53.0.1\n");
        checkInterfaces("one resolver server, not the automatic ones");
        checkEqual(List.of(),
            violating(api.GetAllNetInterfaces(),
                e
                -> e.DnsArraySize == 1 && Arrays.equals(e.DNS, new String[] {"10.53.0.1"})
                    && !e.IsAutoDNS),
            "every entity: one server, not automatic");

        for (String name : List.of(up, tun, "lo")) {
            final RouteManagerAPI.AdapterEntity e = api.GetNetInterfaceByID(name);
            checkEqual(lines(run(dump, "interface", name)),
                e == null ? List.of() : List.of(describe(e)),
                "GetNetInterfaceByID(" + name + ") equals the C record");
        }
        check(api.GetNetInterfaceByID(up).IPAddress.equals("10.9.0.1"),
            "the interface's first address");
        check(api.GetNetInterfaceByID("nope0") == null, "an unknown interface: null");
        check(api.GetNetInterfaceByID(up.substring(0, 3)) == null, "a prefix of a name: null");
        check(api.GetNetInterfaceByID(null) == null, "a null id: null");
    }

    static void gateways(String up) throws Exception {
        final RouteManagerAPI.GateWayInfo[] list = api.DefaultGateways();
        final List<String> mirrors = new ArrayList<>();
        for (RouteManagerAPI.GateWayInfo g :
            list == null ? new RouteManagerAPI.GateWayInfo[0] : list) {
            mirrors.add(describe(g));
        }
        final List<String> records = lines(run(dump, "gateways"));
        checkEqual(records, mirrors, "DefaultGateways mirrors equal the C records");
        checkEqual(
            List.of("0.0.0.0 mask 0.0.0.0 via 10.9.0.254 metric 30 index " + index(up) + " " + up,
                "10.20.0.0 mask 255.255.0.0 via 10.9.1.2 metric 4 index " + index(up) + " " + up),
            mirrors, "the default route and the route through 10.9.1.2");
    }

    static void availability(String name, int expected) throws Exception {
        final int status = api.GetNetAdapterAvailability(name);
        if (name != null) {
            checkEqual(run(dump, "availability", name).trim(), Integer.toString(status),
                "GetNetAdapterAvailability(" + name + ") is the C export's");
        }
        checkEqual(expected, status, "GetNetAdapterAvailability(" + name + ")");
    }

    static void routeChanges(String up) throws Exception {
        final String upIndex = index(up);
        final String defaultRoute = "default 10.9.0.254 " + up + " 30";
        check(routes().contains(defaultRoute), "the fixture's default route");

        checkEqual(0L, api.RemoveDefaultGateway(), "RemoveDefaultGateway");
        check(routes().stream().noneMatch(r -> r.startsWith("default ")), "no default route left");

        checkEqual(0L, api.SetDefaultGateway("10.9.0.254", "0.0.0.0", "7", upIndex),
            "SetDefaultGateway through the veth's index");
        // The default route just removed comes back as the kernel had it, its metric included.
        check(routes().contains(defaultRoute), "the default route back as it was");

        checkEqual(0L, api.SetDefaultGatewayForAddress("10.77.0.0", "255.255.0.0", "10.9.0.2"),
            "SetDefaultGatewayForAddress");
        check(routes().contains("10.77.0.0/16 10.9.0.2 " + up + " 0"),
            "the route through the gateway");
        checkEqual(0L,
            api.RemoveDefaultGatewayForAddressAndGateway("10.77.0.0", "255.255.0.0", "10.9.0.2"),
            "RemoveDefaultGatewayForAddressAndGateway");
        check(routes().stream().noneMatch(r -> r.startsWith("10.77.0.0/16")), "the route is gone");

        checkEqual(0L, api.SetDefaultGatewayForAddress("10.78.0.0", "255.255.0.0", "10.9.0.3"),
            "SetDefaultGatewayForAddress again");
        checkEqual(0L, api.RemoveDefaultGatewayForAddress("10.78.0.0", "255.255.0.0"),
            "RemoveDefaultGatewayForAddress without a gateway");
        check(routes().stream().noneMatch(r -> r.startsWith("10.78.0.0/16")), "that route is gone");

        final List<String> before = routes();
        final Object[][] refused = {
            {"no mask", api.SetDefaultGateway("10.9.0.5", null, "7", upIndex)},
            {"a metric of letters", api.SetDefaultGateway("10.9.0.5", "0.0.0.0", "abc", upIndex)},
            {"a negative index", api.SetDefaultGateway("10.9.0.5", "0.0.0.0", "7", "-3")},
            {"no destination", api.SetDefaultGatewayForAddress(null, "255.255.0.0", "10.9.0.2")},
            {"no gateway", api.SetDefaultGatewayForAddress("10.79.0.0", "255.255.0.0", null)},
            {"remove without a destination", api.RemoveDefaultGatewayForAddress(null, "0.0.0.0")},
            {"remove without a mask",
                api.RemoveDefaultGatewayForAddressAndGateway("10.9.0.0", null, "10.9.0.254")},
        };
        for (Object[] c : refused) {
            checkEqual(-1L, c[1], "refused, " + c[0]);
        }
        checkEqual(before, routes(), "refused calls leave the table as it was");
    }

    static void preferences(String up, String peer) throws Exception {
        writePlist(PREFERENCES,
            "{'CurrentSet': '/Sets/S1', 'NetworkServices': {"
                + "'A1': {'Interface': {'DeviceName': '" + up + "', 'Type': 'Ethernet'},"
                + " 'DNS': {'ServerAddresses': ['8.8.8.8']}, 'IPv4': {'ConfigMethod': 'DHCP'}}},"
                + " 'Sets': {'S1': {'Network': {'Service': {'A1': {'__LINK__':"
                + " '/NetworkServices/A1'}}}, 'UserDefinedName': 'Automatic'}}}");
        final String dns = "p['NetworkServices']['A1']['DNS'].get('ServerAddresses')";

        checkEqual(0L, api.SetDNSForAdapter("10.1.1.1,10.2.2.2", up), "SetDNSForAdapter");
        checkEqual("[\"10.1.1.1\", \"10.2.2.2\"]", plist(PREFERENCES, dns), "the servers written");
        checkEqual(0L, api.RestoreDNSForAdapter("8.8.4.4", up), "RestoreDNSForAdapter");
        checkEqual("[\"8.8.4.4\"]", plist(PREFERENCES, dns), "the earlier server written back");

        final String whole = plist(PREFERENCES, "p");
        final Object[][] refused = {
            {"an adapter without a service", api.SetDNSForAdapter("10.1.1.1", peer)},
            {"a server that is no address", api.SetDNSForAdapter("10.1.1.1,nonsense", up)},
            {"a null list", api.SetDNSForAdapter(null, up)},
            {"a null adapter", api.RestoreDNSForAdapter("10.1.1.1", null)},
            {"DhcpToStatic of a null adapter", api.DhcpToStatic(null)},
            {"StaticToDhcp of an adapter without a service", api.StaticToDhcp(peer)},
        };
        for (Object[] c : refused) {
            checkEqual(-1L, c[1], "refused, " + c[0]);
        }
        checkEqual(
            whole, plist(PREFERENCES, "p"), "refused calls leave the preferences as they were");

        final String ipv4 = "p['NetworkServices']['A1']['IPv4']";
        checkEqual(0L, api.DhcpToStatic(up), "DhcpToStatic");
        check(plist(PREFERENCES, ipv4 + "['ConfigMethod']").equals("\"Manual\"")
                && plist(PREFERENCES, ipv4 + "['Addresses']").equals("[\"10.9.0.1\"]"),
            "manual with the adapter's address: " + plist(PREFERENCES, ipv4));
        checkEqual(0L, api.StaticToDhcp(up), "StaticToDhcp");
        checkEqual("\"DHCP\"", plist(PREFERENCES, ipv4 + "['ConfigMethod']"), "back to DHCP");
    }

    static void resolverAndUnsupported(String up) throws Exception {
        final Path resolver = Path.of("/var/run/resolv.conf");
        Files.writeString(resolver, "nameserver 10.53.0.1\n");
        checkEqual(0L, api.SetDNS("10.53.9.9"), "SetDNS");
        final String written = Files.readString(resolver);
        check(written.contains("10.53.9.9"), "the server in the resolver file: " + written);
        checkEqual(-1L, api.RemoveDNS("10.53.9.9"), "RemoveDNS is not supported");
        checkEqual(written, Files.readString(resolver), "RemoveDNS leaves the file as it was");
        checkEqual(-1L, api.SetDNS(null), "SetDNS of null");
        checkEqual(-1L, api.RemoveDNS(null), "RemoveDNS of null");

        checkEqual(0L, api.SubscribeDNSChanges(), "SubscribeDNSChanges");
        checkEqual(0L, api.SubscribeDNSChanges(), "SubscribeDNSChanges again");
        checkEqual(0L, api.UnsubscribeDNSChanges(), "UnsubscribeDNSChanges");
        checkEqual(0L, api.UnsubscribeDNSChanges(), "UnsubscribeDNSChanges without a watcher");

        dnsOverDhcp(up);
    }

    /** The requests the C export SetDNSOverDHCP received, as the preloaded recorder wrote them. */
    static List<String> dnsOverDhcpRequests() throws Exception {
        final Path record = Path.of(System.getenv("KESTRIN_DNS_OVER_DHCP_RECORD"));
        return Files.exists(record) ? Files.readAllLines(record) : List.of();
    }

    /**
     * The request the JNI layer builds: the name cut at 511 characters, the mode and the servers
     * as given; a null name, array or server reaches no C export. Every call fails, as the
     * library does no DNS over DHCP.
     */
    static void dnsOverDhcp(String up) throws Exception {
        final String name511 = "x".repeat(511);
        final String name600 = "y".concat("x".repeat(599));
        final Object[][] cases = {
            // what, adapter name, mode, servers, the request recorded ("" for none)
            {"a request", up, 1, new String[] {"10.1.1.1", "10.2.2.2"},
                "length=" + up.length() + " name=" + up + " mode=1 servers=[10.1.1.1|10.2.2.2]"},
            {"no servers", up, 0, new String[0],
                "length=" + up.length() + " name=" + up + " mode=0 servers=[]"},
            {"a mode other than 0 and 1, servers not trimmed", up, -7,
                new String[] {" 10.3.3.3", "", "dns.example"},
                "length=" + up.length() + " name=" + up
                    + " mode=-7 servers=[ 10.3.3.3||dns.example]"},
            {"a name of 511 characters", name511, 1, new String[] {"10.1.1.1"},
                "length=511 name=" + name511 + " mode=1 servers=[10.1.1.1]"},
            {"a name of 512 characters", name511 + "y", 1, new String[] {"10.1.1.1"},
                "length=511 name=" + name511 + " mode=1 servers=[10.1.1.1]"},
            {"a name of 600 characters", name600, 2, new String[] {"10.1.1.1"},
                "length=511 name=" + name600.substring(0, 511) + " mode=2 servers=[10.1.1.1]"},
            {"an empty name", "", 1, new String[] {"10.1.1.1"},
                "length=0 name= mode=1 servers=[10.1.1.1]"},
            {"a null name", null, 1, new String[] {"10.1.1.1"}, ""},
            {"a null array", up, 1, null, ""},
            {"a null server", up, 1, new String[] {"10.1.1.1", null}, ""},
        };
        for (Object[] c : cases) {
            final List<String> before = dnsOverDhcpRequests();
            checkEqual(-1L, api.SetDNSOverDHCP((String) c[1], (Integer) c[2], (String[]) c[3]),
                "SetDNSOverDHCP, " + c[0]);
            final List<String> after = dnsOverDhcpRequests();
            final List<String> added =
                after.subList(Math.min(before.size(), after.size()), after.size());
            checkEqual(c[4].equals("") ? List.of() : List.of(c[4]), added,
                "SetDNSOverDHCP, " + c[0] + ": the request the C export received");
        }
    }

    static void availability(String up, String peer, String tun, String off) throws Exception {
        final Object[][] cases = {
            {"lo", 0}, {up, 0}, {peer, 1}, {tun, 0}, {off, 2}, {"nope0", -1}, {"", -1}, {null, -1}};
        for (Object[] c : cases) {
            availability((String) c[0], (Integer) c[1]);
        }
    }

    static void emptyLists() throws Exception {
        // Without IPv4 addresses there are no entities and no routes through a gateway.
        sh("ip -4 addr flush to 0/0");
        checkEqual(List.of(), lines(run(dump, "interfaces")), "the C export lists no entity");
        check(api.GetAllNetInterfaces() == null, "no entities: null, not an empty array");
        check(api.GetNetInterfaceByID("lo") == null, "lo without address: null");
        checkEqual(List.of(), lines(run(dump, "gateways")), "the C export lists no gateway");
        check(api.DefaultGateways() == null, "no gateways: null");
    }
}
