#pragma once

// The command line every session benchmark takes. Thread: main.
namespace bench {

struct Options {
    int runs = 1;
    int idleSeconds = 30;
};

// Reads [--runs N] [--idle-seconds S] and checks that the process may make network namespaces;
// false (after a message on standard error) when the benchmark cannot run as asked.
bool readOptions(int argc, char** argv, Options& options);

}  // namespace bench
