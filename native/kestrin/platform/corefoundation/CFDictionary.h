#pragma once

// CFDictionary and CFMutableDictionary: values under string keys. Keys are copied texts, values
// are shared as retained references would be. A mutable dictionary must not be changed while
// another thread reads it.

#include "corefoundation/CFBase.h"

namespace cf {

// Key and value ownership is fixed (copied string keys, shared values); the arguments keep the
// calls' shape.
struct CFDictionaryKeyCallBacks {};
struct CFDictionaryValueCallBacks {};
inline constexpr CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
inline constexpr CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks{};
inline constexpr CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};

class CFDictionaryRef : public CFTypeRef {
public:
    CFDictionaryRef() = default;
    CFDictionaryRef(std::nullptr_t) {}
    // The dictionary `value` holds (mutable or not), or null when it holds something else.
    explicit CFDictionaryRef(const CFTypeRef& value);
};

class CFMutableDictionaryRef : public CFDictionaryRef {
public:
    CFMutableDictionaryRef() = default;
    CFMutableDictionaryRef(std::nullptr_t) {}
    // The dictionary `value` holds when it is mutable, else null.
    explicit CFMutableDictionaryRef(const CFTypeRef& value);
};

// A new empty mutable dictionary; `capacity` is a hint.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);

// Entry count; 0 for null.
CFIndex CFDictionaryGetCount(const CFDictionaryRef& dictionary);

// The value under the string `key`; null when absent, or for a null dictionary or a key that is
// not a string.
CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key);

// Sets the value under the string `key`, replacing an existing one. Nothing happens for a null
// dictionary or value, a key that is not a string, or a value that contains the dictionary.
void CFDictionarySetValue(const CFMutableDictionaryRef& dictionary, const CFTypeRef& key,
                          const CFTypeRef& value);

}  // namespace cf
