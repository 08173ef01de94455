#pragma once

// CFArray and CFMutableArray: ordered values, each element sharing its value as a retained
// reference would. A mutable array must not be changed while another thread reads it.

#include "corefoundation/CFBase.h"

namespace cf {

// Element ownership: elements are always shared (retained); the argument keeps the calls' shape.
struct CFArrayCallBacks {};
inline constexpr CFArrayCallBacks kCFTypeArrayCallBacks{};

class CFArrayRef : public CFTypeRef {
public:
    CFArrayRef() = default;
    CFArrayRef(std::nullptr_t) {}
    // The array `value` holds (mutable or not), or null when it holds something else.
    explicit CFArrayRef(const CFTypeRef& value);
};

class CFMutableArrayRef : public CFArrayRef {
public:
    CFMutableArrayRef() = default;
    CFMutableArrayRef(std::nullptr_t) {}
    // The array `value` holds when it is mutable, else null.
    explicit CFMutableArrayRef(const CFTypeRef& value);
};

// A new empty mutable array; `capacity` is a hint.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);

// Element count; 0 for null.
CFIndex CFArrayGetCount(const CFArrayRef& array);

// The element at `index`; null for null or an index out of range.
CFTypeRef CFArrayGetValueAtIndex(const CFArrayRef& array, CFIndex index);

// Appends `value`. Nothing happens for a null array or value, or a value that contains the
// array (a cycle would never be freed).
void CFArrayAppendValue(const CFMutableArrayRef& array, const CFTypeRef& value);

}  // namespace cf
