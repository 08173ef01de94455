#include "PreferencesSeed.h"

namespace testsupport {

std::string preferencesSeed(const std::string& dev, const std::string& bare, bool withCurrentSet) {
    const auto service = [](const std::string& device, const std::string& protocols) {
        return "{'Interface':{'DeviceName':'" + device + "','Type':'Ethernet'}," + protocols + "}";
    };
    const auto link = [](const char* id) {
        return std::string("'") + id + "':{'__LINK__':'/NetworkServices/" + id + "'}";
    };
    return std::string("{") + (withCurrentSet ? "'CurrentSet':'/Sets/S1'," : "") +
           "'NetworkServices':{"
           "'A1':" +
           service(dev,
                   "'DNS':{'ServerAddresses':['8.8.8.8'],'SearchDomains':['corp.example']},"
                   "'IPv4':{'ConfigMethod':'DHCP'}") +
           ",'B2':" +
           service("other0",
                   "'DNS':{'ServerAddresses':['9.9.9.9'],'__INACTIVE__':1},"
                   "'IPv4':{'ConfigMethod':'DHCP','__INACTIVE__':1}") +
           ",'C3':" +
           service("nodns0",
                   "'IPv4':{'ConfigMethod':'Manual','Addresses':['10.7.0.2'],"
                   "'SubnetMasks':['255.0.0.0'],'Router':'10.7.0.1'}") +
           ",'D4':" + service("ghost0", "'DNS':{},'IPv4':{'ConfigMethod':'DHCP'}") +
           ",'E5':" + service(bare, "'DNS':{},'IPv4':{'ConfigMethod':'DHCP'}") +
           "},'Sets':{'S1':{'Network':{'Service':{" + link("A1") + "," + link("B2") + "," +
           link("C3") + "," + link("D4") + "," + link("E5") + "}},'UserDefinedName':'Automatic'}}}";
}

}  // namespace testsupport
