package ostreljava.bridge;

/**
 * The engine library's manager, driven through its JNI exports. A manager is a handle returned
 * by {@link #CreateDefaultManager} and given back with {@link #ReleaseObject}; a handle of 0 is
 * ignored. A failure inside the engine reaches Java as a RuntimeException with its text.
 * Handlers are called on engine threads, possibly at the same time.
 */
public final class OstrelManager {
    static {
        System.loadLibrary("ostrel");
    }

    private OstrelManager() {}

    public static native long CreateDefaultManager();

    /** Call it when no other thread uses the manager. */
    public static native void ReleaseObject(long handle);

    /** Level 0 errors, 1 information, 2 debug; only the first call of the process counts. */
    public static native void InitLogger(int level, String path);

    public static native void SetManagementPort(long handle, int port);

    /** Blocks until OpenVPN runs. */
    public static native void StartOpenVpnProc(long handle, String workDir, String openVpnPath,
                                               String configText);

    public static native void StartOpenVpnProcExtCert(long handle, String workDir,
                                                      String openVpnPath, String caCertName,
                                                      String configText);

    public static native void StartOpenVpnProcExtCertConfigRouting(long handle, String workDir,
                                                                   String openVpnPath,
                                                                   String caCertName,
                                                                   String configText,
                                                                   boolean isConfigRouting);

    /** Blocks until OpenVPN has ended. */
    public static native void StopOpenVpnProc(long handle);

    /** Blocks for the whole login. */
    public static native void ConnectToMgmtInterface(long handle, String userName,
                                                     String password);

    /** Queues one raw management command for the worker. */
    public static native void PushOpenVpnCommand(long handle, String command);

    public static native void DisconnectFromMgmtInterface(long handle);

    /** Blocks until the manager has recorded an error. */
    public static native void WaitForFirstError(long handle);

    /**
     * The handler needs a method {@code void handle(int bytesIn, int bytesOut)}, as in
     * {@link ITrafficStatsHandler}; otherwise NoSuchMethodError is thrown and nothing is
     * subscribed. A null handler subscribes nothing.
     */
    public static native void SubscribeOnTrafficStats(long handle, Object handler);

    /** The handler needs {@code void handle(int type, String detail)}: {@link ICrashEventHandler}. */
    public static native void SubscribeOnStateChanges(long handle, Object handler);

    /** The handler needs {@code void handle(String line)}: {@link ILogStreamingHandler}. */
    public static native void SubscribeOnLogStreaming(long handle, Object handler);
}
