package ostreljava.bridge.test;

/** A manager of fake engine components, driven through the real OstrelManager exports. */
final class FakeEngine {
    static {
        System.loadLibrary("ostrel_fake_engine_jni");
    }

    private FakeEngine() {}

    /** A manager handle as OstrelManager.CreateDefaultManager returns one. */
    static native long create();

    /** Drops the test's hold on the fakes; call it after OstrelManager.ReleaseObject. */
    static native void forget(long handle);

    static native void raiseState(long handle, int type, byte[] detail);

    static native void raiseTraffic(long handle, int bytesIn, int bytesOut);

    /** One OpenVPN output line, as the process manager hands it to its subscribers. */
    static native void emitLine(long handle, byte[] line);

    /** What the fake commands were asked to do, in order. */
    static native String[] journal(long handle);

    /** The oldest management command queued, "" when none. */
    static native String popCommand(long handle);

    /** Makes the start command throw with this text. */
    static native void failLaunchWith(long handle, String text);
}
