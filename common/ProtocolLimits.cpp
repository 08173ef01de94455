#include "ProtocolLimits.h"

#include <thrift/protocol/TBinaryProtocol.h>

namespace quillon {
namespace rpc {

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeLimitedProtocolFactory() {
    // strict_read off: peers that send the old unversioned header are still served.
    return std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>(
        kMaxStringBytes, kMaxContainerElements, /*strict_read=*/false, /*strict_write=*/true);
}

}  // namespace rpc
}  // namespace quillon
