#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Shell.h"

namespace testsupport {

// The network library's stores and the resolver file as a process started with mounts() sees
// them: a directory laid out as /var ("db/kestrin/preferences.plist",
// "run/kestrin/dynamic-store.plist") bound over /var, and a resolver file bound over
// /etc/resolv.conf, in that process's private mount namespace. The host's own files are never
// touched. The test reads the files back from outside. Used from one thread.
class HostStores {
public:
    enum class Dns {
        Manual,    // servers set by hand on the service; DHCP offered others
        Automatic  // nothing set by hand; the resolver uses what DHCP offered
    };

    // One network service "S-1" of the current set for the interface `device`, the primary
    // service of the dynamic store, and a resolver file listing `servers`. Manual: the service
    // has `servers` set by hand and DHCP offered 10.201.0.53; Automatic: the service has none
    // set by hand and DHCP offered `servers`.
    HostStores(const std::string& device, Dns dns, const std::vector<std::string>& servers);

    std::vector<BindMount> mounts() const;

    // The servers set by hand on S-1 as JSON ("[]" when none).
    std::string manualServersJson() const;
    // The preferences as JSON (keys sorted), with each service's DNS entry read as its list of
    // servers set by hand: an empty list and none at all both mean "use the automatic ones".
    std::string preferencesJson() const;
    // The dynamic store as JSON (keys sorted).
    std::string dynamicStoreJson() const;
    // Whether the dynamic store holds `key`.
    bool dynamicStoreHas(const std::string& key) const;

    const std::string& preferencesFile() const { return preferences; }
    const std::string& dynamicStoreFile() const { return dynamicStore; }

private:
    TempDir dir{"hoststores"};
    std::string preferences;
    std::string dynamicStore;
};

}  // namespace testsupport
