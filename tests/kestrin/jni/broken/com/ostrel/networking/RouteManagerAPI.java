package com.ostrel.networking;

/**
 * A broken Java side for the host test, with only the methods the test calls: the entity mirror
 * lacks its NetMask field and the gateway mirror is a static class, so it has no constructor
 * that takes the outer object.
 */
public class RouteManagerAPI {
    static {
        System.loadLibrary("kestrin");
    }

    public class AdapterEntity {
        public int Index;
        public int InterfaceIndex;
        public int DnsArraySize;
        public int Metric;
        public boolean IsDHCPEnabled;
        public String Caption;
        public String UUID;
        public String IPAddress;
        public String DefaultIPGateway;
        public boolean IsAutoDNS;
        public String[] DNS;
    }

    public static class GateWayInfo {
        public int Metric1;
        public int InterfaceIndex;
    }

    public native AdapterEntity[] GetAllNetInterfaces();

    public native int GetNetAdapterAvailability(String name);

    public native AdapterEntity GetNetInterfaceByID(String id);

    public native GateWayInfo[] DefaultGateways();
}
