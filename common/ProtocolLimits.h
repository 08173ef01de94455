#pragma once

#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <memory>

namespace quillon {
namespace rpc {

// Longest string a peer may announce: an OpenVPN configuration with its certificates inline
// is tens of KiB, so 4 MiB leaves ample room.
constexpr int32_t kMaxStringBytes = 4 * 1024 * 1024;
// Most elements a peer may announce for one list: a route list far beyond any pushed table.
constexpr int32_t kMaxContainerElements = 32768;

// The binary protocol factory the request server reads its connections with: strict header on
// write, either header on read, and the two limits above, so that an announced size beyond them
// fails that message with TProtocolException SIZE_LIMIT before anything is allocated for it.
// Thread: any; the factory is immutable and its getProtocol may be called from every
// connection's thread at once; nothing blocks.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeLimitedProtocolFactory();

}  // namespace rpc
}  // namespace quillon
