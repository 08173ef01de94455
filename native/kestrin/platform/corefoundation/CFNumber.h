#pragma once

// CFNumber: an immutable integer. Any thread; no lock.

#include "corefoundation/CFBase.h"

namespace cf {

// The C types a number is made from or read into.
enum CFNumberType : CFIndex {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberIntType = 9,
};

class CFNumberRef : public CFTypeRef {
public:
    CFNumberRef() = default;
    CFNumberRef(std::nullptr_t) {}
    // The number `value` holds, or null when it holds something else.
    explicit CFNumberRef(const CFTypeRef& value);
};

// A number from the value of type `type` at `valuePtr`; null for a null pointer or another type.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);

// Stores the number as `type` at `valuePtr`. False when the number is null, the type is another
// one, or the value does not fit (then the stored value is truncated, as CF does).
Boolean CFNumberGetValue(const CFNumberRef& number, CFNumberType type, void* valuePtr);

}  // namespace cf
