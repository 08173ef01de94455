#pragma once

// CFString: an immutable text, kept as UTF-8. Creating one from bytes in the Mac Roman or UTF-8
// encoding, reading it back in either, and formatting with `%@`. Any thread; no lock.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "corefoundation/CFBase.h"

namespace cf {

class CFDictionaryRef;

using CFStringEncoding = std::uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingMacRoman = 0;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

class CFStringRef : public CFTypeRef {
public:
    CFStringRef() = default;
    CFStringRef(std::nullptr_t) {}
    // The string `value` holds, or null when it holds something else.
    explicit CFStringRef(const CFTypeRef& value);

    // The layer's own access: the text as UTF-8, "" for null.
    std::string utf8() const;
};

// A string from the text `cString` in `encoding` (Mac Roman or UTF-8). Null when `cString` is
// null, is not valid in the encoding, or the encoding is another one.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cString,
                                      CFStringEncoding encoding);

// A string constant from UTF-8 text.
CFStringRef CFSTR(const char* utf8);

// Length in UTF-16 code units, as CF counts; 0 for null.
CFIndex CFStringGetLength(const CFStringRef& string);

// Bytes a string of `length` UTF-16 units may need in `encoding` (without the terminating zero).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// Copies the text in `encoding` with a terminating zero into `buffer` of `bufferSize` bytes.
// False when the string is null, does not fit, or cannot be said in the encoding.
Boolean CFStringGetCString(const CFStringRef& string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

namespace detail {
CFStringRef formatString(const CFStringRef& format, std::initializer_list<CFTypeRef> arguments);
}

// `format` with each `%@` replaced by the description of the next argument (a string's text, a
// number in decimal, "(null)" for a null handle, arrays and dictionaries in the old plist form)
// and `%%` by `%`. Null when the format is null, uses another conversion, or the argument count
// differs from the `%@` count. `formatOptions` is accepted and ignored.
template <class... Arguments>
CFStringRef CFStringCreateWithFormat(CFAllocatorRef, const CFDictionaryRef* formatOptions,
                                     const CFStringRef& format, const Arguments&... arguments) {
    (void)formatOptions;
    return detail::formatString(format, {CFTypeRef(arguments)...});
}

}  // namespace cf
