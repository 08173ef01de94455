/*
 * Two stream buffers let a test watch and drive console I/O across threads. CapturedOutput swaps
 * its Buffer into std::cout while it lives; each write appends under a mutex and notifies, so
 * waitFor can block until a text appears. FedInput hands out one character per underflow and
 * blocks until the test feeds text or closes it. It counts blocked readers, so a test can wait for
 * a reader to arrive or leave and can check how many ever waited at once.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace mgmttest {

// Takes std::cout's place while it lives and keeps what is written, from any thread.
class CapturedOutput {
public:
    // rdbuf returns the buffer it replaces, and the destructor restores that buffer. buffer is
    // declared before previous, so it is fully constructed before its address is installed here.
    CapturedOutput() : previous(std::cout.rdbuf(&buffer)) {}
    ~CapturedOutput() { std::cout.rdbuf(previous); }

    std::string text() {
        std::lock_guard<std::mutex> lock(buffer.mutex);
        return buffer.text;
    }
    // Waits until the output holds `part`.
    bool waitFor(const std::string& part, int timeoutMs) {
        std::unique_lock<std::mutex> lock(buffer.mutex);
        return buffer.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return buffer.text.find(part) != std::string::npos; });
    }

private:
    struct Buffer : std::streambuf {
        // No put area is ever set, so every single-character write reaches overflow. Returning c
        // rather than eof reports success, and an eof argument appends nothing.
        int overflow(int c) override {
            if (c != traits_type::eof()) {
                std::lock_guard<std::mutex> lock(mutex);
                text += static_cast<char>(c);
                changed.notify_all();
            }
            return c;
        }
        // Bulk writes arrive here in one piece; returning n reports every character as written.
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mutex);
            text.append(s, static_cast<size_t>(n));
            changed.notify_all();
            return n;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
    };

    Buffer buffer;
    std::streambuf* previous;
};

// Input fed by the test: a read waits until a text is fed or the input is closed.
class FedInput : public std::streambuf {
public:
    void feed(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        data += text;
        changed.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        changed.notify_all();
    }
    // Readers waiting now, and the most that ever waited at the same time.
    int waiting() {
        std::lock_guard<std::mutex> lock(mutex);
        return waiters;
    }
    int mostWaiting() {
        std::lock_guard<std::mutex> lock(mutex);
        return maxWaiters;
    }
    bool waitForReader(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return waiters > 0; });
    }
    bool waitForNoReader(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return waiters == 0; });
    }

protected:
    int underflow() override {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiters;
        // maxWaiters keeps the peak, for example 2 when two threads block here at once.
        if (waiters > maxWaiters) maxWaiters = waiters;
        changed.notify_all();
        // Fed data takes precedence over close: characters still buffered are served after close,
        // and eof comes only once data is empty and the input is closed.
        changed.wait(lock, [&] { return !data.empty() || closed; });
        --waiters;
        // Notifying on the way out lets waitForNoReader see the count drop.
        changed.notify_all();
        if (data.empty()) {
            return traits_type::eof();
        }
        current = data[0];
        data.erase(0, 1);
        // The get area covers just current, so the next read past it calls underflow again.
        // current has to be a member because the get area points into it.
        setg(&current, &current, &current + 1);
        return traits_type::to_int_type(current);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    bool closed = false;
    int waiters = 0;
    int maxWaiters = 0;
    char current = 0;
};

}  // namespace mgmttest
