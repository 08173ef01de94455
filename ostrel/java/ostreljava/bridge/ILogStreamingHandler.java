package ostreljava.bridge;

/** Receives OpenVPN's output, one line (ending in "\r\n") per call. */
public interface ILogStreamingHandler {
    void handle(String line);
}
