/*
 * Runs Thrift processors over in-memory bytes: MemoryProtocol puts a protocol over a memory buffer
 * holding the given bytes, and processAll feeds one such buffer to a processor as input while a
 * second, empty one collects what it writes.
 */
#include "InMemory.h"

#include <thrift/protocol/TBinaryProtocol.h>

#include <exception>

namespace testsupport {

using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TMemoryBuffer;

MemoryProtocol::MemoryProtocol(const std::string& bytes,
                               std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory)
    : buffer(bytes.empty() ? std::make_shared<TMemoryBuffer>()
                           : std::make_shared<TMemoryBuffer>(
                                 reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                                 static_cast<uint32_t>(bytes.size()), TMemoryBuffer::COPY)) {
    if (!factory) {
        factory = std::make_shared<TBinaryProtocolFactory>();
    }
    protocol = factory->getProtocol(buffer);
}

Processed processAll(apache::thrift::TProcessor& processor, const std::string& input,
                     std::shared_ptr<apache::thrift::protocol::TProtocolFactory> factory) {
    MemoryProtocol in(input, factory);
    MemoryProtocol out;
    Processed result;
    try {
        // The loop ends when the input is used up, on a false return or on an exception; an
        // exception in the third call leaves messages at 2, and input that starts empty leaves
        // keptOpen false.
        while (in.unread() > 0) {
            result.keptOpen = processor.process(in.protocol, out.protocol, nullptr);
            ++result.messages;
            if (!result.keptOpen) {
                break;
            }
        }
    } catch (const std::exception& e) {
        result.keptOpen = false;
        result.error = e.what();
    }
    // Taken after the catch as well, so bytes written before a throw still show.
    result.output = out.written();
    return result;
}

}  // namespace testsupport
