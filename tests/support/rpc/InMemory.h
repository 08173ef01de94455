#pragma once

#include <thrift/TProcessor.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>

namespace testsupport {

// A binary protocol (strict header on write, the library's default settings unless a factory
// is given) over a memory buffer that holds `bytes`.
struct MemoryProtocol {
    explicit MemoryProtocol(
        const std::string& bytes = "",
        std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory = nullptr);

    std::string written() const { return buffer->getBufferAsString(); }
    uint32_t unread() const { return buffer->available_read(); }

    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};

// What a processor made of a byte stream, as a server's connection loop would run it.
struct Processed {
    std::string output;     // every byte written back
    int messages = 0;       // calls of process that returned
    bool keptOpen = false;  // the last process returned true and no exception left it
    std::string error;      // what() of the exception that ended the loop, if any
};

// Calls `processor.process` until it returns false, throws, or the input is used up.
Processed processAll(apache::thrift::TProcessor& processor, const std::string& input,
                     std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory = nullptr);

}  // namespace testsupport
