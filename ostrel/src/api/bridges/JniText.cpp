/*
 * Converts text between Java Strings and C++. fromJava copies the JVM's modified UTF-8 and
 * releases it. toJava decodes standard UTF-8 one sequence at a time into UTF-16 units, replaces
 * each invalid sequence with U+FFFD, and builds the String from those units.
 */
#include "api/bridges/JniText.h"

#include <stdexcept>
#include <vector>

namespace ostrel {
namespace bridges {

std::string fromJava(JNIEnv* env, jstring text) {
    if (text == nullptr) {
        throw std::invalid_argument("A text argument is null");
    }
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) {
        throw std::runtime_error("Cannot read a text argument");
    }
    std::string copy(chars);
    env->ReleaseStringUTFChars(text, chars);
    return copy;
}

namespace {

const char32_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at `p`; advances `p` past what was consumed.
char32_t decodeOne(const unsigned char*& p) {
    // A lead byte of 110xxxxx takes one continuation byte, 1110xxxx two, and 11110xxx three. A
    // stray continuation byte or a lead of 0xF8 to 0xFF becomes one replacement character.
    const unsigned char lead = *p++;
    if (lead < 0x80) {
        return lead;
    }
    int length;
    char32_t value;
    char32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
        length = 1, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3, value = lead & 0x07, smallest = 0x10000;
    } else {
        return replacement;
    }
    for (int i = 0; i < length; ++i) {
        // The zero terminator also fails this test, so a sequence cut short at the end of the text
        // never reads past it.
        if ((*p & 0xC0) != 0x80) {
            return replacement;  // the byte that broke the sequence starts the next one
        }
        value = (value << 6) | (*p++ & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to
    // 0, which is below 0x80, so it becomes U+FFFD rather than an embedded null.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return replacement;
    }
    return value;
}

}  // namespace

jstring toJava(JNIEnv* env, const char* text) {
    std::vector<jchar> units;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        const char32_t c = decodeOne(p);
        if (c >= 0x10000) {
            // Example: U+1F600 minus 0x10000 is 0xF600. Its high ten bits, 0x3D, give 0xD83D, and
            // its low ten bits, 0x200, give 0xDE00.
            units.push_back(static_cast<jchar>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(c));
        }
    }
    return env->NewString(units.data(), static_cast<jsize>(units.size()));
}

}  // namespace bridges
}  // namespace ostrel
