package com.ostrel.networking.test;

import com.ostrel.networking.RouteManagerAPI;

/**
 * Runs against a broken Java side (run with -Xcheck:jni, inside the namespaces isolated.sh
 * makes): the entity mirror lacks a field and the gateway mirror lacks the constructor, so each
 * conversion must end in the JVM's exception for the caller, with no further JNI call made while
 * it is pending, and the library must stay usable.
 */
public final class RouteManagerBrokenMirrorTest {
    private static int failures = 0;

    static void check(boolean ok, String what) {
        System.out.println((ok ? "ok: " : "FAIL: ") + what);
        if (!ok) {
            failures++;
        }
    }

    interface Call {
        Object run();
    }

    static void expectError(Class<? extends Throwable> expected, String what, Call call) {
        try {
            final Object result = call.run();
            check(false, what + ": returned " + result + " instead of throwing");
        } catch (Throwable thrown) {
            check(expected.isInstance(thrown), what + ": " + thrown);
        }
    }

    public static void main(String[] args) throws Exception {
        final RouteManagerAPI api = new RouteManagerAPI();
        final String id = Long.toString(ProcessHandle.current().pid() % 100000);
        final ProcessBuilder setup = new ProcessBuilder("/bin/sh", "-c",
            "ip link add jbu" + id + " type veth peer name jbp" + id
                + " && ip addr add 10.9.0.1/24 dev jbu" + id + " && ip link set jbu" + id
                + " up && ip route add default via 10.9.0.254");
        setup.environment().remove("LD_PRELOAD");
        check(setup.inheritIO().start().waitFor() == 0, "a veth with a default route");

        for (int round = 0; round < 2; ++round) {
            expectError(NoSuchFieldError.class, "GetAllNetInterfaces without NetMask",
                api::GetAllNetInterfaces);
            expectError(NoSuchFieldError.class, "GetNetInterfaceByID without NetMask",
                () -> api.GetNetInterfaceByID("lo"));
            expectError(NoSuchMethodError.class, "DefaultGateways without the constructor",
                api::DefaultGateways);
            check(api.GetNetInterfaceByID("nope0") == null, "an unknown name still gives null");
            check(api.GetNetAdapterAvailability("lo") == 0, "the library still answers");
        }

        if (failures == 0) {
            System.out.println("all checks passed");
        } else {
            System.out.println("FAIL: " + failures + " check(s) failed");
        }
        System.exit(failures == 0 ? 0 : 1);
    }
}
