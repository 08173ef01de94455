/*
 * Redirects std::cout into an in-memory buffer while the object lives, and lets tests read the
 * captured text or wait until it contains a given part. The nested streambuf appends each
 * character or block under its mutex and notifies a condition variable. waitFor re-checks its
 * predicate on each notification. The destructor puts back the buffer that was in place before.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace testsupport {

// Takes std::cout's place while it lives and keeps what is written, from any thread.
class CapturedOutput {
public:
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
        // No put area is ever set, so every single character written reaches overflow; EOF is
        // passed through without being stored.
        int overflow(int c) override {
            if (c != traits_type::eof()) {
                std::lock_guard<std::mutex> lock(mutex);
                text += static_cast<char>(c);
                changed.notify_all();
            }
            return c;
        }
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

    // Declared before previous, so it is already constructed when previous's initializer hands its
    // address to std::cout.
    Buffer buffer;
    std::streambuf* previous;
};

}  // namespace testsupport
