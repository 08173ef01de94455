#pragma once

#include <string>

#include "Shell.h"

namespace testsupport {

// Points the network library's preferences and dynamic store at files in a fresh directory
// while it lives (the files themselves are not made), and back at the earlier files after.
// Every test binary that links testsupport_kestrin runs with one for the whole run, so that no
// test reads or writes the host's stores; a test makes its own for files of its own.
// Not thread-safe against library calls running at the same time.
class ScratchStores {
public:
    ScratchStores();
    ~ScratchStores();
    ScratchStores(const ScratchStores&) = delete;
    ScratchStores& operator=(const ScratchStores&) = delete;

    const std::string& preferencesFile() const { return preferences; }
    const std::string& dynamicStoreFile() const { return dynamicStore; }
    const std::string& directory() const { return dir.path(); }

private:
    TempDir dir{"kestrin-stores"};
    std::string preferences = dir.file("preferences.plist");
    std::string dynamicStore = dir.file("dynamic-store.plist");
    std::string earlierPreferences;
    std::string earlierDynamicStore;
};

// Points the network library's preferences and dynamic store back at their default files
// (/var/db/kestrin/preferences.plist, /var/run/kestrin/dynamic-store.plist) while it lives, and at
// the earlier files after: for a test that works on those paths in a private mount namespace.
// Not thread-safe against library calls running at the same time.
class DefaultStores {
public:
    DefaultStores();
    ~DefaultStores();
    DefaultStores(const DefaultStores&) = delete;
    DefaultStores& operator=(const DefaultStores&) = delete;

private:
    std::string earlierPreferences;
    std::string earlierDynamicStore;
};

}  // namespace testsupport
