/*
 * Keeps every string as UTF-8 in the Node and converts with iconv only at the edges. Creation
 * turns the input charset into UTF-8, and CFStringGetCString turns UTF-8 back into the requested
 * charset. Only UTF-8 and Mac Roman have a charset name, so any other encoding makes those calls
 * fail. Lengths are counted in UTF-16 units from the UTF-8 bytes, and formatting builds
 * descriptions recursively with describe.
 */
#include "corefoundation/CFString.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "corefoundation/Node.h"

namespace cf {

namespace {

using Kind = detail::Node::Kind;

// glibc's name of the Mac Roman charset.
constexpr const char* kMacRoman = "MACINTOSH";

// Null for an encoding with no iconv name; every caller treats that as failure.
const char* charsetOf(CFStringEncoding encoding) {
    if (encoding == kCFStringEncodingUTF8) return "UTF-8";
    if (encoding == kCFStringEncodingMacRoman) return kMacRoman;
    return nullptr;
}

// `text` converted between charsets, nothing when a byte sequence is invalid or unrepresentable.
std::optional<std::string> convert(const std::string& text, const char* from, const char* to) {
    iconv_t converter = ::iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Output room is four bytes per input byte plus four. A conversion that stops with input left
    // over, for lack of room or on a partial sequence, yields nothing rather than a cut text.
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t result = ::iconv(converter, &in, &inLeft, &outPtr, &outLeft);
    ::iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
    // Shrinks to the bytes iconv wrote: outLeft is the unused tail.
    out.resize(out.size() - outLeft);
    return out;
}

CFStringRef makeString(std::string utf8) {
    auto node = std::make_shared<detail::Node>(Kind::String);
    node->text = std::move(utf8);
    return CFStringRef(CFTypeRef(std::move(node)));
}

// Appends an old-plist-style description, recursing through the value's tree. Example: an array of
// "a" and 2 gives (a, 2), and a dictionary with k mapped to "v" gives {k = v; }.
void describe(const CFTypeRef& value, std::string& out) {
    if (!value) {
        out += "(null)";
        return;
    }
    const detail::Node& node = *value.node();
    switch (node.kind) {
        case Kind::String:
            out += node.text;
            break;
        case Kind::Number:
            out += std::to_string(node.number);
            break;
        case Kind::Array: {
            out += '(';
            const char* separator = "";
            for (const CFTypeRef& item : node.items) {
                out += separator;
                describe(item, out);
                separator = ", ";
            }
            out += ')';
            break;
        }
        case Kind::Dictionary:
            out += '{';
            for (const auto& entry : node.entries) {
                out += entry.first + " = ";
                describe(entry.second, out);
                out += "; ";
            }
            out += '}';
            break;
        case Kind::Object:
            out += "<object>";
            break;
    }
}

}  // namespace

CFStringRef::CFStringRef(const CFTypeRef& value)
    : CFTypeRef(detail::onlyKind(value, Kind::String)) {}

std::string CFStringRef::utf8() const { return *this ? node()->text : std::string(); }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString,
                                      CFStringEncoding encoding) {
    const char* charset = charsetOf(encoding);
    if (cString == nullptr || charset == nullptr) return nullptr;
    // UTF-8 input still runs through iconv, so invalid UTF-8 gives a null string.
    std::optional<std::string> utf8 = convert(cString, charset, "UTF-8");
    return utf8 ? makeString(std::move(*utf8)) : nullptr;
}

CFStringRef CFSTR(const char* utf8) {
    return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8);
}

CFIndex CFStringGetLength(const CFStringRef& string) {
    // Example: "é" is C3 A9 and counts 1, while a four-byte character with a lead byte of F0 to F7
    // counts 2.
    CFIndex units = 0;
    for (unsigned char byte : string.utf8()) {
        if ((byte & 0xC0) != 0x80) ++units;  // a character starts here
        if ((byte & 0xF8) == 0xF0) ++units;  // beyond the BMP: a surrogate pair
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // Three bytes per UTF-16 unit covers UTF-8, since a four-byte sequence counts as 2 units. Mac
    // Roman takes one byte per unit, and other encodings give -1.
    if (encoding == kCFStringEncodingUTF8) return length * 3;
    if (encoding == kCFStringEncodingMacRoman) return length;
    return -1;
}

Boolean CFStringGetCString(const CFStringRef& string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    const char* charset = charsetOf(encoding);
    if (!string || buffer == nullptr || charset == nullptr || bufferSize <= 0) return false;
    std::optional<std::string> encoded = convert(string.utf8(), "UTF-8", charset);
    // Room for the terminating zero is required, so an encoded size equal to bufferSize is
    // refused.
    if (!encoded || static_cast<CFIndex>(encoded->size()) >= bufferSize) return false;
    std::memcpy(buffer, encoded->c_str(), encoded->size() + 1);
    return true;
}

namespace detail {

CFStringRef formatString(const CFStringRef& format, std::initializer_list<CFTypeRef> arguments) {
    if (!format) return nullptr;
    const std::string& text = format.node()->text;
    std::string out;
    auto next = arguments.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A lone % at the end reads as '\0' and fails below; ++i skips past the conversion
        // character.
        const char conversion = i + 1 < text.size() ? text[i + 1] : '\0';
        ++i;
        if (conversion == '%') {
            out += '%';
        } else if (conversion == '@' && next != arguments.end()) {
            describe(*next++, out);
        } else {
            return nullptr;
        }
    }
    // Unused arguments make the result null, just as a %@ with none left does above.
    return next == arguments.end() ? makeString(std::move(out)) : nullptr;
}

}  // namespace detail

}  // namespace cf
