/*
 * Builds a private copy of the network library's two stores and of the resolver file, for a
 * process that later mounts them. The constructor works out both store paths inside a temporary
 * directory laid out like /var, creates their parent directories, writes each store from a Python
 * literal, and writes resolv.conf. mounts() names the binds that lay these over /var and
 * /etc/resolv.conf. The JSON readers read the same files back from outside, so a test can compare
 * them before and after.
 */
#include "HostStores.h"

#include "PreferencesSeed.h"
#include "PropertyLists.h"
#include "sysconfig/SCDynamicStore.h"
#include "sysconfig/SCPreferences.h"

namespace testsupport {

namespace {

// `texts` as a Python list of texts.
std::string pythonList(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (const std::string& text : texts) {
        list += (list.size() > 1 ? ",'" : "'") + text + "'";
    }
    return list + "]";
}

// The same path below `root` as below "/var".
std::string belowVar(const std::string& root, const std::string& path) {
    // Drops the first four characters of `path`, so `path` must start with "/var": root "/t/var"
    // and "/var/db/kestrin/preferences.plist" give "/t/var/db/kestrin/preferences.plist".
    return root + path.substr(std::string("/var").size());
}

}  // namespace

// The initializers call dir.file, which works only because `dir` is declared before both path
// members and is therefore built first.
HostStores::HostStores(const std::string& device, Dns dns, const std::vector<std::string>& servers)
    : preferences(belowVar(dir.file("var"), sc::kDefaultPreferencesFile)),
      dynamicStore(belowVar(dir.file("var"), sc::kDefaultDynamicStoreFile)) {
    // Everything before the last '/', shell-quoted for use in the mkdir command line.
    const auto directory = [](const std::string& file) {
        return shellQuote(file.substr(0, file.rfind('/')));
    };
    // The temporary directory starts empty, so both parent directories are made before either file
    // is written.
    runOrFail("mkdir -p " + directory(preferences) + " " + directory(dynamicStore));
    // Manual puts `servers` into the DNS entry of S-1; Automatic leaves that entry as an empty
    // dict.
    const bool manual = dns == Dns::Manual;
    writePropertyList(
        preferences,
        preferencesWithServices(
            {"'S-1':" +
             preferencesService(
                 device, "'DNS':{" +
                             (manual ? "'ServerAddresses':" + pythonList(servers) : std::string()) +
                             "},'IPv4':{'ConfigMethod':'DHCP'}")}));
    // What the dynamic store reports as offered by DHCP: the fixed address in Manual, `servers` in
    // Automatic.
    const std::vector<std::string> offered =
        manual ? std::vector<std::string>{"10.201.0.53"} : servers;
    writePropertyList(dynamicStore,
                      "{'State:/Network/Global/IPv4':{'PrimaryService':'S-1'},"
                      "'State:/Network/Service/S-1/DNS':{'ServerAddresses':" +
                          pythonList(offered) + "}}");
    // The resolver lists `servers` in both modes, one "nameserver" line each; with no servers the
    // file is empty.
    std::string resolver;
    for (const std::string& server : servers) {
        resolver += "nameserver " + server + "\n";
    }
    writeFile(dir.file("resolv.conf"), resolver);
}

std::vector<BindMount> HostStores::mounts() const {
    return {{dir.file("var"), "/var"}, {dir.file("resolv.conf"), "/etc/resolv.conf"}};
}

std::string HostStores::manualServersJson() const {
    // `.get` with a default returns [] when S-1 has no ServerAddresses key.
    return propertyListJson(preferences,
                            "p['NetworkServices']['S-1']['DNS'].get('ServerAddresses',[])");
}

std::string HostStores::preferencesJson() const {
    // Only the NetworkServices entries that have a DNS key are changed, and only their DNS value.
    // {'DNS':{}} and {'DNS':{'ServerAddresses':[]}} both end up with DNS [], so the two forms
    // compare equal.
    return propertyListJson(
        preferences,
        "{k:({i:dict(s,DNS=s['DNS'].get('ServerAddresses',[])) if 'DNS' in s else s"
        " for i,s in v.items()} if k=='NetworkServices' else v) for k,v in p.items()}");
}

std::string HostStores::dynamicStoreJson() const { return propertyListJson(dynamicStore); }

bool HostStores::dynamicStoreHas(const std::string& key) const {
    // `key` is placed inside a quoted Python literal, and the JSON text of the test is compared
    // with "true".
    return propertyListJson(dynamicStore, "'" + key + "' in p") == "true";
}

}  // namespace testsupport
