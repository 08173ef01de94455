/*
 * Implements the CFArray calls over the shared Node, whose items vector holds the elements as
 * shared handles. The typed handles are checked conversions: onlyKind yields null for any other
 * kind, and the mutable handle also needs the node's isMutable flag.
 */
#include "corefoundation/CFArray.h"

#include "corefoundation/Node.h"

namespace cf {

namespace {
using Kind = detail::Node::Kind;
using detail::onlyKind;
}  // namespace

CFArrayRef::CFArrayRef(const CFTypeRef& value) : CFTypeRef(onlyKind(value, Kind::Array)) {}

CFMutableArrayRef::CFMutableArrayRef(const CFTypeRef& value)
    : CFArrayRef(onlyKind(value, Kind::Array, true)) {}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks*) {
    auto node = std::make_shared<detail::Node>(Kind::Array, true);
    if (capacity > 0) node->items.reserve(static_cast<std::size_t>(capacity));
    return CFMutableArrayRef(CFTypeRef(std::move(node)));
}

CFIndex CFArrayGetCount(const CFArrayRef& array) {
    return array ? static_cast<CFIndex>(array.node()->items.size()) : 0;
}

CFTypeRef CFArrayGetValueAtIndex(const CFArrayRef& array, CFIndex index) {
    if (!array || index < 0 || index >= CFArrayGetCount(array)) return nullptr;
    return array.node()->items[static_cast<std::size_t>(index)];
}

void CFArrayAppendValue(const CFMutableArrayRef& array, const CFTypeRef& value) {
    // reaches walks value's whole tree. Appending an array to itself, or to an array it already
    // contains, is silently dropped.
    if (!array || !value || detail::reaches(value, array.node().get())) return;
    array.node()->items.push_back(value);
}

}  // namespace cf
