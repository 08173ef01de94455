package ostreljava.bridge.test;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

import ostreljava.bridge.ICrashEventHandler;
import ostreljava.bridge.ILogStreamingHandler;
import ostreljava.bridge.ITrafficStatsHandler;
import ostreljava.bridge.OstrelManager;

/**
 * One full session through the JNI exports against a real OpenVPN server (run with -Xcheck:jni
 * inside the test network's client namespace):
 * {@code SessionHost WORKDIR OPENVPN CONFIGFILE USER PASSWORD}. Starts OpenVPN, logs in, waits
 * for the process, connection and tunnel events, two traffic counters and the line
 * "Initialization Sequence Completed", disconnects and stops; prints "session: complete" when
 * all arrived and the stop raised no error.
 */
public final class SessionHost {
    private static final int PROCESS_STARTED = 0;
    private static final int PROCESS_EXITED = 1;
    private static final int MGMT_CONNECTED = 2;
    private static final int MGMT_CONNECTION_ERROR = 3;
    private static final int TUNNEL_IP_ASSIGNED = 7;

    private static final List<String> states = Collections.synchronizedList(new ArrayList<>());
    private static final List<String> traffic = Collections.synchronizedList(new ArrayList<>());
    private static final List<String> lines = Collections.synchronizedList(new ArrayList<>());

    private SessionHost() {}

    private static long count(int type) {
        String prefix = type + " ";
        synchronized (states) {
            return states.stream().filter(s -> s.startsWith(prefix)).count();
        }
    }

    private static boolean complete() {
        boolean initialized;
        synchronized (lines) {
            initialized = lines.stream()
                    .anyMatch(l -> l.endsWith(" Initialization Sequence Completed\r\n"));
        }
        return count(PROCESS_STARTED) == 1 && count(MGMT_CONNECTED) == 1
                && count(TUNNEL_IP_ASSIGNED) == 1 && traffic.size() >= 2 && initialized;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 5) {
            System.out.println("usage: SessionHost WORKDIR OPENVPN CONFIGFILE USER PASSWORD");
            System.exit(2);
        }
        String config = new String(Files.readAllBytes(Paths.get(args[2])), StandardCharsets.UTF_8);
        OstrelManager.InitLogger(2, args[0] + "/log.txt");

        long handle = OstrelManager.CreateDefaultManager();
        OstrelManager.SubscribeOnStateChanges(handle, (ICrashEventHandler) (type, detail) -> {
            states.add(type + " " + detail);
            System.out.println("state " + type + " '" + detail + "'");
        });
        OstrelManager.SubscribeOnTrafficStats(handle, (ITrafficStatsHandler) (in, out) -> {
            traffic.add(in + "/" + out);
            System.out.println("traffic in=" + in + " out=" + out);
        });
        OstrelManager.SubscribeOnLogStreaming(handle, (ILogStreamingHandler) line -> {
            lines.add(line);
            System.out.print(line);
        });

        OstrelManager.StartOpenVpnProc(handle, args[0], args[1], config);
        OstrelManager.ConnectToMgmtInterface(handle, args[3], args[4]);
        for (int i = 0; i < 600 && !complete(); i++) {
            Thread.sleep(100);
        }
        boolean complete = complete();
        OstrelManager.DisconnectFromMgmtInterface(handle);
        OstrelManager.StopOpenVpnProc(handle);
        // Longer than a worker cycle and an exit watch: what the stop could wrongly raise.
        Thread.sleep(1200);
        OstrelManager.ReleaseObject(handle);
        boolean quiet = count(MGMT_CONNECTION_ERROR) == 0 && count(PROCESS_EXITED) == 0;

        String address = "";
        synchronized (states) {
            for (String s : states) {
                if (s.startsWith(TUNNEL_IP_ASSIGNED + " ")) {
                    address = s.substring(2);
                }
            }
        }
        System.out.println("session: " + (complete ? "complete" : "INCOMPLETE") + ", tunnel address '"
                           + address + "', " + traffic.size() + " traffic events, " + lines.size()
                           + " lines, " + (quiet ? "no error reported" : "AN ERROR REPORTED"));
        System.exit(complete && quiet ? 0 : 1);
    }
}
