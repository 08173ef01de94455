/*
 * Moves text between Java and native code. JavaText holds a Java String's modified UTF-8
 * characters for the life of the object and releases them on destruction. toJavaString decodes
 * standard UTF-8 by hand into UTF-16 units for NewString, so malformed bytes reach the JVM as
 * U+FFFD.
 */
#include "bridges/JniText.h"

#include <cstddef>
#include <vector>

namespace bridges {

JavaText::JavaText(JNIEnv* env, jstring text)
    : env(env),
      string(text),
      chars(text == nullptr ? nullptr : env->GetStringUTFChars(text, nullptr)) {}

// Only characters that were actually obtained are released; a null String or a failed fetch leaves
// nothing to release.
JavaText::~JavaText() {
    if (chars != nullptr) {
        env->ReleaseStringUTFChars(string, chars);
    }
}

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The code point of the well-formed UTF-8 sequence at text[at], its length in `length`; false
// (length 1) when the sequence there is malformed, overlong, a surrogate or above U+10FFFF.
bool decodeAt(const std::string& text, std::size_t at, char32_t& value, std::size_t& length) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    length = 1;
    char32_t minimum = 0;
    std::size_t follow = 0;
    if (lead < 0x80) {
        value = lead;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        value = lead & 0x1F, follow = 1, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        value = lead & 0x0F, follow = 2, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        value = lead & 0x07, follow = 3, minimum = 0x10000;
    } else {
        return false;
    }
    // The last continuation byte sits at at + follow, so that index must lie inside the text.
    if (at + follow >= text.size()) {
        return false;
    }
    for (std::size_t i = 1; i <= follow; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past
    // U+10FFFF and UTF-16 surrogates.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    length = follow + 1;
    return true;
}

}  // namespace

jstring toJavaString(JNIEnv* env, const std::string& text) {
    std::vector<jchar> units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t value = 0;
        std::size_t length = 1;
        // A malformed sequence uses up one byte and yields one U+FFFD, then decoding resumes at
        // the next byte.
        if (!decodeAt(text, at, value, length)) {
            units.push_back(kReplacement);
        } else if (value >= 0x10000) {
            // A code point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
            // giving 0xD83D and 0xDE00.
            units.push_back(static_cast<jchar>(0xD800 | ((value - 0x10000) >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 | ((value - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(value));
        }
        at += length;
    }
    return env->NewString(units.data(), static_cast<jsize>(units.size()));
}

}  // namespace bridges
