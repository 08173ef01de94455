package ostreljava.bridge;

/** Receives the engine's state changes: the kind's number (0 to 16) and its detail text. */
public interface ICrashEventHandler {
    void handle(int type, String detail);
}
