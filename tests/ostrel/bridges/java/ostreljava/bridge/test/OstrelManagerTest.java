package ostreljava.bridge.test;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.function.BooleanSupplier;

import ostreljava.bridge.ICrashEventHandler;
import ostreljava.bridge.ILogStreamingHandler;
import ostreljava.bridge.ITrafficStatsHandler;
import ostreljava.bridge.OstrelManager;

/**
 * Drives the JNI exports from a Java host (run with -Xcheck:jni): managers of fake engine
 * components stand in for OpenVPN, so every event can be raised on demand.
 */
public final class OstrelManagerTest {
    private static int failures = 0;

    private static void check(boolean ok, String what) {
        System.out.println((ok ? "ok: " : "FAIL: ") + what);
        if (!ok) {
            failures++;
        }
    }

    private static boolean eventually(BooleanSupplier condition) throws InterruptedException {
        for (int i = 0; i < 500; i++) {
            if (condition.getAsBoolean()) {
                return true;
            }
            Thread.sleep(10);
        }
        return condition.getAsBoolean();
    }

    /** Records what a handler was called with, and on which thread. */
    private static final class Recorder
            implements ITrafficStatsHandler, ICrashEventHandler, ILogStreamingHandler {
        final List<String> calls = Collections.synchronizedList(new ArrayList<>());
        final List<Thread> threads = Collections.synchronizedList(new ArrayList<>());

        public void handle(int bytesIn, int bytesOut) {
            add("traffic " + bytesIn + "/" + bytesOut);
        }

        public void handle(int type, String detail) {
            add("state " + type + " " + detail);
        }

        public void handle(String line) {
            add("line " + line);
        }

        private void add(String call) {
            threads.add(Thread.currentThread());
            calls.add(call);
        }

        int size() {
            return calls.size();
        }
    }

    private static byte[] utf8(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    private static boolean journaled(long handle, String entry) {
        return Arrays.asList(FakeEngine.journal(handle)).contains(entry);
    }

    private static void release(long handle) {
        OstrelManager.ReleaseObject(handle);
        FakeEngine.forget(handle);
    }

    private static void eventsReachTheirHandlers() throws Exception {
        long handle = FakeEngine.create();
        Recorder traffic = new Recorder();
        Recorder state = new Recorder();
        Recorder lines = new Recorder();
        OstrelManager.SubscribeOnTrafficStats(handle, traffic);
        OstrelManager.SubscribeOnStateChanges(handle, state);
        OstrelManager.SubscribeOnLogStreaming(handle, lines);

        FakeEngine.raiseTraffic(handle, 100, 200);
        FakeEngine.raiseState(handle, 7, utf8("10.8.0.6"));
        FakeEngine.raiseState(handle, 10, utf8("Z\u00fcrich \u2713 \ud83d\ude00"));
        FakeEngine.raiseState(handle, 9, new byte[] {'a', (byte) 0xC3, 'b', (byte) 0xFF});
        FakeEngine.emitLine(handle, utf8("Initialization Sequence Completed\r\n"));

        check(eventually(() -> traffic.size() == 1 && state.size() == 3 && lines.size() == 1),
              "every event reached its handler");
        check(traffic.calls.equals(List.of("traffic 100/200")), "traffic counters " + traffic.calls);
        List<String> states = new ArrayList<>(state.calls);
        Collections.sort(states);
        check(states.equals(List.of("state 10 Z\u00fcrich \u2713 \ud83d\ude00", "state 7 10.8.0.6",
                                    "state 9 a\ufffdb\ufffd")),
              "state details, invalid UTF-8 replaced " + states);
        check(lines.calls.equals(List.of("line Initialization Sequence Completed\r\n")),
              "log line with its line end " + lines.calls);
        check(!lines.threads.isEmpty() && lines.threads.get(0) != Thread.currentThread(),
              "log line delivered on an engine thread");
        release(handle);
    }

    private static void eachSubscriptionCallsItsOwnHandler() throws Exception {
        long first = FakeEngine.create();
        long second = FakeEngine.create();
        Recorder a = new Recorder();
        Recorder b = new Recorder();
        Recorder c = new Recorder();
        OstrelManager.SubscribeOnTrafficStats(first, a);
        OstrelManager.SubscribeOnTrafficStats(first, b);
        OstrelManager.SubscribeOnTrafficStats(second, c);
        FakeEngine.raiseTraffic(first, 1, 2);
        FakeEngine.raiseTraffic(second, 3, 4);
        check(eventually(() -> a.size() == 1 && b.size() == 1 && c.size() == 1),
              "two handlers on one manager and one on another each called once");
        Thread.sleep(100);
        check(a.calls.equals(List.of("traffic 1/2")) && b.calls.equals(List.of("traffic 1/2"))
                  && c.calls.equals(List.of("traffic 3/4")),
              "each handler got its own manager's counters " + a.calls + b.calls + c.calls);
        release(first);
        release(second);
    }

    private static void badHandlersRaiseInsteadOfCrashing(Path log) throws Exception {
        long handle = FakeEngine.create();
        Recorder good = new Recorder();
        OstrelManager.SubscribeOnTrafficStats(handle, good);

        Object[][] cases = {
            {"traffic", new Object()},
            {"state", (ITrafficStatsHandler) (i, o) -> {}},
            {"log", "a String has no handle(String)"},
        };
        for (Object[] c : cases) {
            Throwable thrown = null;
            try {
                switch ((String) c[0]) {
                    case "traffic": OstrelManager.SubscribeOnTrafficStats(handle, c[1]); break;
                    case "state": OstrelManager.SubscribeOnStateChanges(handle, c[1]); break;
                    default: OstrelManager.SubscribeOnLogStreaming(handle, c[1]); break;
                }
            } catch (Throwable t) {
                thrown = t;
            }
            check(thrown instanceof NoSuchMethodError,
                  c[0] + " handler without a matching handle(): NoSuchMethodError, got " + thrown);
        }
        try {
            OstrelManager.SubscribeOnStateChanges(handle, null);
            OstrelManager.SubscribeOnLogStreaming(handle, null);
            check(true, "a null handler subscribes nothing and raises nothing");
        } catch (Throwable t) {
            check(false, "a null handler raised " + t);
        }
        FakeEngine.raiseTraffic(handle, 5, 6);
        FakeEngine.raiseState(handle, 2, utf8(""));
        check(eventually(() -> good.size() == 1), "the good subscription still works");
        String text = new String(Files.readAllBytes(log), StandardCharsets.UTF_8);
        check(text.contains("Cannot cache the ICrashEventHandler JNI object")
                  && text.contains("Cannot cache the ILogStreamingHandler JNI object"),
              "the failed subscriptions are in the engine log");
        release(handle);
    }

    private static void aThrowingHandlerDoesNotStopDelivery() throws Exception {
        long handle = FakeEngine.create();
        Recorder after = new Recorder();
        OstrelManager.SubscribeOnStateChanges(handle, (ICrashEventHandler) (t, d) -> {
            throw new IllegalStateException("handler failure (expected by the test)");
        });
        OstrelManager.SubscribeOnStateChanges(handle, after);
        FakeEngine.raiseState(handle, 7, utf8("10.8.0.6"));
        FakeEngine.raiseState(handle, 2, utf8(""));
        check(eventually(() -> after.size() == 2), "events go on after a handler threw");
        release(handle);
    }

    private static void exportsReachTheManager() throws Exception {
        long handle = FakeEngine.create();
        OstrelManager.StartOpenVpnProc(handle, "/w", "/bin/ovpn", "config A");
        check(journaled(handle, "start /w|/bin/ovpn||config A|0"), "StartOpenVpnProc");
        OstrelManager.StartOpenVpnProcExtCert(handle, "/w", "/bin/ovpn", "ca.crt", "config B");
        check(journaled(handle, "start /w|/bin/ovpn|ca.crt|config B|0"), "StartOpenVpnProcExtCert");
        OstrelManager.StartOpenVpnProcExtCertConfigRouting(handle, "/w", "/bin/ovpn", "ca.crt",
                                                           "config C", true);
        check(journaled(handle, "start /w|/bin/ovpn|ca.crt|config C|1"),
              "StartOpenVpnProcExtCertConfigRouting");

        OstrelManager.SetManagementPort(handle, 23456);
        OstrelManager.ConnectToMgmtInterface(handle, "user", "p\u00e4ss word");
        check(journaled(handle, "connect user|p\u00e4ss word"), "ConnectToMgmtInterface");
        OstrelManager.PushOpenVpnCommand(handle, "state");
        check("state".equals(FakeEngine.popCommand(handle)), "PushOpenVpnCommand queues it");
        OstrelManager.DisconnectFromMgmtInterface(handle);
        OstrelManager.StopOpenVpnProc(handle);
        check(journaled(handle, "disconnect") && journaled(handle, "stop"),
              "DisconnectFromMgmtInterface and StopOpenVpnProc");

        Thread waiter = new Thread(() -> OstrelManager.WaitForFirstError(handle));
        waiter.start();
        FakeEngine.raiseState(handle, 3, utf8("Connection reset by peer"));
        waiter.join(10000);
        check(!waiter.isAlive(), "WaitForFirstError returns after a link failure");
        check(journaled(handle, "link failure Connection reset by peer"),
              "the link failure ran its command");
        release(handle);
    }

    private static void engineFailuresBecomeJavaExceptions() {
        long handle = FakeEngine.create();
        FakeEngine.failLaunchWith(handle, "Cannot launch /bin/ovpn");
        String message = null;
        try {
            OstrelManager.StartOpenVpnProc(handle, "/w", "/bin/ovpn", "config");
        } catch (RuntimeException e) {
            message = e.getMessage();
        }
        check("Cannot launch /bin/ovpn".equals(message), "a failed launch raises its text: " + message);

        message = null;
        try {
            OstrelManager.ConnectToMgmtInterface(handle, null, "p");
        } catch (RuntimeException e) {
            message = e.getMessage();
        }
        check("A text argument is null".equals(message), "a null String raises: " + message);
        check(!journaled(handle, "command 2"), "nothing was run for the null String");
        release(handle);
    }

    // Runs before the logger is configured: a refused level must leave it unconfigured.
    private static void levelsOutsideTheEnumerationAreRefused(Path refusedLog) {
        for (int level : new int[] {99, -7, 3}) {
            String message = null;
            try {
                OstrelManager.InitLogger(level, refusedLog.toString());
            } catch (RuntimeException e) {
                message = e.getMessage();
            }
            check(message != null && message.startsWith("The logger level " + level + " is not"),
                    "InitLogger refuses the level " + level + ": " + message);
        }
        check(!Files.exists(refusedLog.getParent()), "a refused level configures no log file");
    }

    private static void handles() {
        OstrelManager.ReleaseObject(0);
        OstrelManager.StopOpenVpnProc(0);
        OstrelManager.WaitForFirstError(0);
        OstrelManager.SubscribeOnTrafficStats(0, new Recorder());
        check(true, "a zero handle is ignored");
        long handle = OstrelManager.CreateDefaultManager();
        check(handle != 0, "CreateDefaultManager gives a handle");
        OstrelManager.SubscribeOnTrafficStats(handle, new Recorder());
        OstrelManager.SubscribeOnStateChanges(handle, new Recorder());
        OstrelManager.SubscribeOnLogStreaming(handle, new Recorder());
        OstrelManager.ReleaseObject(handle);
        check(true, "the default manager is subscribed to and released");
    }

    public static void main(String[] args) throws Exception {
        Path dir = Files.createTempDirectory("ostrel-java");
        Path log = dir.resolve("out").resolve("log.txt");
        levelsOutsideTheEnumerationAreRefused(dir.resolve("refused").resolve("log.txt"));
        OstrelManager.InitLogger(2, log.toString());

        handles();
        eventsReachTheirHandlers();
        eachSubscriptionCallsItsOwnHandler();
        badHandlersRaiseInsteadOfCrashing(log);
        aThrowingHandlerDoesNotStopDelivery();
        exportsReachTheManager();
        engineFailuresBecomeJavaExceptions();

        if (failures > 0) {
            System.out.println(failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }
}
