/*
 * Builds network preferences as Python literal text. preferencesService wraps protocol entries in
 * one service dict with an Ethernet interface. preferencesWithServices collects "'id':{...}"
 * service texts into NetworkServices and links each one from set S1. preferencesSeed feeds it a
 * fixed mix of five services.
 */
#include "PreferencesSeed.h"

namespace testsupport {

std::string preferencesService(const std::string& device, const std::string& protocols) {
    return "{'Interface':{'DeviceName':'" + device + "','Type':'Ethernet'}," + protocols + "}";
}

std::string preferencesWithServices(const std::vector<std::string>& services, bool withCurrentSet) {
    std::string definitions;
    std::string links;
    for (const std::string& service : services) {
        // Each entry must begin with its quoted id: "'A1':{...}" gives "'A1'".
        const std::string id = service.substr(0, service.find(':'));  // with its quotes
        // Commas go only between entries. With no services, NetworkServices and Service are both
        // empty dicts.
        definitions += (definitions.empty() ? "" : ",") + service;
        // The link path drops the quotes, so "'A1'" links to '/NetworkServices/A1'.
        links += (links.empty() ? "" : ",") + id + ":{'__LINK__':'/NetworkServices/" +
                 id.substr(1, id.size() - 2) + "'}";
    }
    // Without `withCurrentSet` only the 'CurrentSet' key is left out; set S1 and its links are
    // still written.
    return std::string("{") + (withCurrentSet ? "'CurrentSet':'/Sets/S1'," : "") +
           "'NetworkServices':{" + definitions + "},'Sets':{'S1':{'Network':{'Service':{" + links +
           "}},'UserDefinedName':'Automatic'}}}";
}

std::string preferencesSeed(const std::string& dev, const std::string& bare, bool withCurrentSet) {
    // The services appear in the literal in the order listed here, each built by
    // preferencesService.
    return preferencesWithServices(
        {"'A1':" + preferencesService(
                       dev,
                       "'DNS':{'ServerAddresses':['8.8.8.8'],'SearchDomains':['corp.example']},"
                       "'IPv4':{'ConfigMethod':'DHCP'}"),
         "'B2':" + preferencesService("other0",
                                      "'DNS':{'ServerAddresses':['9.9.9.9'],'__INACTIVE__':1},"
                                      "'IPv4':{'ConfigMethod':'DHCP','__INACTIVE__':1}"),
         "'C3':" + preferencesService("nodns0",
                                      "'IPv4':{'ConfigMethod':'Manual','Addresses':['10.7.0.2'],"
                                      "'SubnetMasks':['255.0.0.0'],'Router':'10.7.0.1'}"),
         "'D4':" + preferencesService("ghost0", "'DNS':{},'IPv4':{'ConfigMethod':'DHCP'}"),
         "'E5':" + preferencesService(bare, "'DNS':{},'IPv4':{'ConfigMethod':'DHCP'}")},
        withCurrentSet);
}

}  // namespace testsupport
