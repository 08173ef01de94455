package com.ostrel.networking;

/**
 * The network settings library, driven through its JNI exports. The methods read or change the
 * host's live routes, interfaces and network preferences in the calling thread's network
 * namespace and block on the system calls they make; any thread may call them. Results of -1
 * (or null) report a failure; the methods throw nothing of their own, but an error of the Java
 * side (a missing mirror class or field) reaches the caller as the JVM's exception.
 */
public class RouteManagerAPI {
    static {
        System.loadLibrary("kestrin");
    }

    /** One IPv4 address of one interface; {@code DNS} is null when there are no servers. */
    public class AdapterEntity {
        public int Index;
        public int InterfaceIndex;
        public int DnsArraySize;
        public int Metric;
        public boolean IsDHCPEnabled;
        public String Caption;
        public String UUID;
        public String IPAddress;
        public String NetMask;
        public String DefaultIPGateway;
        public boolean IsAutoDNS;
        public String[] DNS;
    }

    /** One IPv4 route through an IPv4 gateway. */
    public class GateWayInfo {
        public int Metric1;
        public int InterfaceIndex;
        public String NextHop;
        public String Mask;
        public String NetworkDestination;
        public String InterfaceName;
    }

    /** A route as the library takes it; absent fields are null. */
    public class NetworkRoute {
        public String NetworkDestAddress;
        public String Mask;
        public String GatewayAddress;
        public String Metric;
        public String InterfaceIndex;
    }

    /** One entry per IPv4 address of every interface; null when there is none. */
    public native AdapterEntity[] GetAllNetInterfaces();

    /** 0 available, 1 disconnected, 2 disabled, -1 not found. */
    public native int GetNetAdapterAvailability(String name);

    /** The first address of the interface called {@code id}, or null. */
    public native AdapterEntity GetNetInterfaceByID(String id);

    /** Every IPv4 route through an IPv4 gateway; null when there is none. */
    public native GateWayInfo[] DefaultGateways();

    /** {@code dnsList}: addresses separated by commas; empty gives back the automatic servers. */
    public native long SetDNSForAdapter(String dnsList, String adapterName);

    public native long SetDNS(String dnsList);

    public native long RestoreDNSForAdapter(String dnsList, String adapterName);

    public native long RemoveDNS(String dnsList);

    public native long SubscribeDNSChanges();

    public native long UnsubscribeDNSChanges();

    public native long DhcpToStatic(String adapterName);

    public native long StaticToDhcp(String adapterName);

    public native long SetDefaultGateway(
        String gateway, String mask, String metric, String interfaceIndex);

    public native long RemoveDefaultGateway();

    /** Adds the route once on the interface of every IPv4 address. */
    public native long SetDefaultGatewayForAddress(String destination, String mask, String gateway);

    public native long RemoveDefaultGatewayForAddress(String destination, String mask);

    public native long RemoveDefaultGatewayForAddressAndGateway(
        String destination, String mask, String gateway);

    /** Not available on this platform: -1. */
    public native long SetDNSOverDHCP(String adapterName, int mode, String[] dns);
}
