// libFuzzer target: one connection's bytes into the request processor, read with the daemon's
// limited protocol factory. Protocol and transport errors end the connection as they would in
// the server; anything else (a crash, a sanitizer report, another exception) is a finding.
#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ProtocolLimits.h"
#include "request/BackendRequest.h"

namespace {

// Answers every request; the fuzzer explores the reading, not the daemon.
class AcceptingHandler : public fw_request::BackendRequestIf {
public:
    bool start(int32_t, int64_t) override { return true; }
    void stop() override {}
    bool startOpenVPN(const fw_request::OvpnStartArgs&) override { return true; }
    bool connectOpenVPN(const std::string&, const std::string&) override { return true; }
    bool disconnectOpenVPN() override { return true; }
    bool stopOpenVPN() override { return true; }
    bool setRoutes(const std::vector<fw_request::RouteInfo>&) override { return true; }
    bool removeRoutes(const std::vector<fw_request::RouteInfo>&) override { return true; }
    bool setDNSAddresses(const std::string&) override { return true; }
    bool removeDNSAddresses(const std::string&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's per-message diagnostics would drown the fuzzer's own output.
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fw_request::BackendRequestProcessor processor(std::make_shared<AcceptingHandler>());
    static const auto factory = quillon::rpc::makeLimitedProtocolFactory();

    using apache::thrift::transport::TMemoryBuffer;
    auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data),
                                              static_cast<uint32_t>(size), TMemoryBuffer::OBSERVE);
    auto out = std::make_shared<TMemoryBuffer>();
    auto input = factory->getProtocol(in);
    auto output = factory->getProtocol(out);
    try {
        while (in->available_read() > 0 && processor.process(input, output, nullptr)) {
        }
    } catch (const apache::thrift::TException&) {
        // What the server does too: the connection ends.
    }
    return 0;
}
