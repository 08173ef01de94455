package ostreljava.bridge;

/** Receives the tunnel's traffic counters, about once a second while connected. */
public interface ITrafficStatsHandler {
    void handle(int bytesIn, int bytesOut);
}
