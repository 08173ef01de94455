/*
 * Stores every number as one int64 in the Node and converts at the edges. 32-bit types are widened
 * on creation and narrowed on reading, SInt64 is copied as is, and any other type is refused.
 */
#include "corefoundation/CFNumber.h"

#include <cstdint>
#include <cstring>

#include "corefoundation/Node.h"

namespace cf {

namespace {
using Kind = detail::Node::Kind;

// kCFNumberIntType is handled as a 32-bit int, the same as SInt32.
bool is32Bit(CFNumberType type) { return type == kCFNumberSInt32Type || type == kCFNumberIntType; }
}  // namespace

CFNumberRef::CFNumberRef(const CFTypeRef& value)
    : CFTypeRef(detail::onlyKind(value, Kind::Number)) {}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
    if (valuePtr == nullptr) return nullptr;
    auto node = std::make_shared<detail::Node>(Kind::Number);
    if (is32Bit(type)) {
        std::int32_t value;
        // memcpy reads the caller's bytes without needing valuePtr to be aligned.
        std::memcpy(&value, valuePtr, sizeof value);
        node->number = value;
    } else if (type == kCFNumberSInt64Type) {
        std::memcpy(&node->number, valuePtr, sizeof node->number);
    } else {
        return nullptr;
    }
    return CFNumberRef(CFTypeRef(std::move(node)));
}

Boolean CFNumberGetValue(const CFNumberRef& number, CFNumberType type, void* valuePtr) {
    if (!number || valuePtr == nullptr) return false;
    const std::int64_t value = number.node()->number;
    if (is32Bit(type)) {
        const auto narrowed = static_cast<std::int32_t>(value);
        std::memcpy(valuePtr, &narrowed, sizeof narrowed);
        // Round-trip check. For example, 5000000000 narrows to 705032704, which differs, so false
        // is returned after the truncated value has been stored.
        return narrowed == value;
    }
    if (type == kCFNumberSInt64Type) {
        std::memcpy(valuePtr, &value, sizeof value);
        return true;
    }
    return false;
}

}  // namespace cf
