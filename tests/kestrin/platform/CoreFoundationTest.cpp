// The layer's CoreFoundation values: equality, shared ownership, text encodings, `%@` formats
// and the property-list form the stores keep them in.

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFDictionary.h"
#include "corefoundation/CFNumber.h"
#include "corefoundation/CFString.h"
#include "corefoundation/PropertyList.h"

namespace {

using namespace cf;

// Wraps runtime text in a string handle through CFSTR, used for both dictionary keys and values.
CFStringRef str(const char* text) { return CFSTR(text); }

// The value is passed by address and read as a 64-bit signed number.
CFNumberRef num(std::int64_t value) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value); }

CFMutableArrayRef array(const std::vector<CFTypeRef>& items) {
    // kCFTypeArrayCallBacks makes the array retain its elements, which the shared-handle test
    // relies on.
    CFMutableArrayRef out = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const CFTypeRef& item : items) CFArrayAppendValue(out, item);
    return out;
}

CFMutableDictionaryRef dict(const std::vector<std::pair<const char*, CFTypeRef>>& entries) {
    // Keys use the copy-string callbacks and values the retaining type callbacks.
    CFMutableDictionaryRef out = CFDictionaryCreateMutable(
        nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto& entry : entries) CFDictionarySetValue(out, str(entry.first), entry.second);
    return out;
}

// A service entry as the store holds one: nested arrays of texts and numbers.
CFMutableDictionaryRef ipv6Entry(const char* address, std::int64_t prefix) {
    // Every value except the interface name is a one-element array, the nested shape the equality
    // cases compare deeply.
    return dict({{"Addresses", array({str(address)})},
                 {"PrefixLength", array({num(prefix)})},
                 {"InterfaceName", str("utun3")}});
}

// One comparison, with the result expected in both argument orders.
struct EqualityCase {
    const char* name;
    CFTypeRef a;
    CFTypeRef b;
    bool equal;
};

TEST(CoreFoundationTest, EqualityComparesValuesDeeply) {
    // Arrays compare by order and length, dictionaries by content whatever the insertion order,
    // and a null handle equals nothing, not even another null.
    const std::vector<EqualityCase> cases = {
        {"same text", str("utun3"), str("utun3"), true},
        {"other text", str("utun3"), str("utun4"), false},
        {"text against number", str("64"), num(64), false},
        {"numbers", num(64), num(64), true},
        {"numbers differ", num(64), num(128), false},
        {"arrays", array({str("a"), num(1)}), array({str("a"), num(1)}), true},
        {"array order counts", array({str("a"), str("b")}), array({str("b"), str("a")}), false},
        {"array length", array({str("a")}), array({str("a"), str("a")}), false},
        {"nested dictionaries", ipv6Entry("fd00::1", 64), ipv6Entry("fd00::1", 64), true},
        {"deep value differs", ipv6Entry("fd00::1", 64), ipv6Entry("fd00::1", 48), false},
        {"insertion order does not count", dict({{"a", str("1")}, {"b", str("2")}}),
         dict({{"b", str("2")}, {"a", str("1")}}), true},
        {"extra key", dict({{"a", str("1")}}), dict({{"a", str("1")}, {"b", str("2")}}), false},
        {"empty array and dictionary", array({}), dict({}), false},
        {"null and value", nullptr, str("x"), false},
        {"null and null", nullptr, nullptr, false},
    };
    // Each pair is also compared swapped, so every case also checks that equality is symmetric.
    for (const EqualityCase& c : cases) {
        EXPECT_EQ(CFEqual(c.a, c.b), c.equal) << c.name;
        EXPECT_EQ(CFEqual(c.b, c.a), c.equal) << c.name << " (swapped)";
    }
}

TEST(CoreFoundationTest, HandlesShareOneValueThatLivesWhileAnyHandleDoes) {
    CFMutableArrayRef servers = array({str("10.0.0.1")});
    CFMutableDictionaryRef entry = dict({{"ServerAddresses", servers}});
    // seen is a second handle on the very array stored in the dictionary, as sameAs confirms, not
    // a copy.
    CFArrayRef seen(CFDictionaryGetValue(entry, str("ServerAddresses")));
    ASSERT_TRUE(seen.sameAs(servers));

    // The dictionary retains the array: a later append shows through it.
    CFArrayAppendValue(servers, str("10.0.0.2"));
    EXPECT_EQ(CFArrayGetCount(seen), 2);

    // alias keeps the dictionary alive after the original handles are cleared, and the array lives
    // on through both the dictionary and seen.
    CFMutableDictionaryRef alias = entry;
    entry = nullptr;
    servers = nullptr;
    EXPECT_EQ(CFDictionaryGetCount(alias), 1);
    EXPECT_EQ(CFStringRef(CFArrayGetValueAtIndex(seen, 1)).utf8(), "10.0.0.2");

    // Setting a key again replaces the value, and the replaced array stays whole for its holder.
    CFDictionarySetValue(alias, str("ServerAddresses"), array({}));
    EXPECT_EQ(CFArrayGetCount(CFArrayRef(CFDictionaryGetValue(alias, str("ServerAddresses")))), 0);
    // seen holds its own reference, so the replaced array keeps both elements.
    EXPECT_EQ(CFArrayGetCount(seen), 2);
}

TEST(CoreFoundationTest, CastsAndAccessRefuseWhatDoesNotFit) {
    const CFTypeRef text = str("x");
    // A handle conversion checks the held type, so text converts only to CFStringRef and the
    // others give empty handles.
    EXPECT_FALSE(CFArrayRef(text));
    EXPECT_FALSE(CFDictionaryRef(text));
    EXPECT_FALSE(CFNumberRef(text));
    EXPECT_TRUE(CFStringRef(text));

    const CFMutableArrayRef items = array({str("a")});
    // Indices 1 and -1 are outside a one-element array and give an empty handle instead of
    // failing, as does a number key in a dictionary keyed by text.
    EXPECT_FALSE(CFArrayGetValueAtIndex(items, 1));
    EXPECT_FALSE(CFArrayGetValueAtIndex(items, -1));
    EXPECT_FALSE(CFDictionaryGetValue(dict({{"a", str("1")}}), num(1)));

    // A container cannot hold itself, directly or through another.
    CFArrayAppendValue(items, items);
    const CFMutableDictionaryRef holder = dict({{"items", items}});
    CFArrayAppendValue(items, holder);
    // Direct and indirect cycles are all refused, so items keeps only "a" and holder only "items".
    CFDictionarySetValue(holder, str("self"), holder);
    EXPECT_EQ(CFArrayGetCount(items), 1);
    EXPECT_EQ(CFDictionaryGetCount(holder), 1);

    // A null value is not stored.
    CFDictionarySetValue(holder, str("none"), nullptr);
    // Null values are dropped, so neither count changes.
    CFArrayAppendValue(items, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(holder), 1);
    EXPECT_EQ(CFArrayGetCount(items), 1);

    // What comes back from a property list is immutable.
    plist_t node = toPlist(holder);
    // The node is freed right after conversion and the read value remains usable, so fromPlist
    // does not depend on the node's lifetime.
    const CFTypeRef read = fromPlist(node);
    plist_free(node);
    EXPECT_TRUE(CFDictionaryRef(read));
    // The round trip gives an immutable dictionary that still compares equal to the mutable
    // original.
    EXPECT_FALSE(CFMutableDictionaryRef(read));
    EXPECT_TRUE(CFEqual(read, holder));
}

struct EncodingCase {
    std::string bytes;
    CFStringEncoding encoding;
    // A null utf8 marks input that must be refused.
    const char* utf8;  // null: refused
    // The length is counted in UTF-16 units, so one character outside the basic plane counts as 2.
    CFIndex length;    // UTF-16 units
};

TEST(CoreFoundationTest, StringsConvertBetweenEncodings) {
    // Malformed UTF-8 and an encoding number that is not offered must give empty handles, and an
    // empty UTF-8 string gives an empty but valid string of length 0.
    const std::vector<EncodingCase> cases = {
        {"utun3", kCFStringEncodingMacRoman, "utun3", 5},
        {"\x80\x8e", kCFStringEncodingMacRoman, "\xc3\x84\xc3\xa9", 2},  // Ä é
        {"\xdb", kCFStringEncodingMacRoman, "\xe2\x82\xac", 1},          // €
        {"", kCFStringEncodingUTF8, "", 0},
        {"a\xe2\x82\xac", kCFStringEncodingUTF8, "a\xe2\x82\xac", 2},
        {"\xf0\x9f\x98\x80", kCFStringEncodingUTF8, "\xf0\x9f\x98\x80", 2},  // a surrogate pair
        {"\xff\xfe", kCFStringEncodingUTF8, nullptr, 0},
        {"\xc3", kCFStringEncodingUTF8, nullptr, 0},
        {"abc", 0x0600, nullptr, 0},  // an encoding not offered
    };
    for (const EncodingCase& c : cases) {
        const CFStringRef made = CFStringCreateWithCString(nullptr, c.bytes.c_str(), c.encoding);
        if (c.utf8 == nullptr) {
            EXPECT_FALSE(made) << c.bytes;
            continue;
        }
        ASSERT_TRUE(made) << c.bytes;
        EXPECT_EQ(made.utf8(), c.utf8);
        EXPECT_EQ(CFStringGetLength(made), c.length) << c.utf8;

        // Read back in UTF-8 through a buffer of the documented maximum size plus one.
        const CFIndex size = CFStringGetMaximumSizeForEncoding(c.length, kCFStringEncodingUTF8) + 1;
        // The buffer size comes from CFStringGetMaximumSizeForEncoding for c.length units, plus
        // one byte for the terminator.
        std::vector<char> buffer(static_cast<std::size_t>(size));
        ASSERT_TRUE(CFStringGetCString(made, buffer.data(), size, kCFStringEncodingUTF8));
        EXPECT_EQ(std::string(buffer.data()), c.utf8);
        // And in the encoding it came from, exactly fitting, then one byte short.
        if (c.encoding == kCFStringEncodingMacRoman) {
            // Exactly the source bytes plus a terminator must fit, and one byte less must fail
            // rather than truncate.
            std::vector<char> exact(c.bytes.size() + 1);
            ASSERT_TRUE(CFStringGetCString(made, exact.data(), static_cast<CFIndex>(exact.size()),
                                           kCFStringEncodingMacRoman));
            EXPECT_EQ(std::string(exact.data()), c.bytes);
            EXPECT_FALSE(CFStringGetCString(made, exact.data(),
                                            static_cast<CFIndex>(exact.size()) - 1,
                                            kCFStringEncodingMacRoman));
        }
    }
    char buffer[16];
    // A character with no MacRoman form makes the conversion fail even with room to spare.
    EXPECT_FALSE(CFStringGetCString(str("\xf0\x9f\x98\x80"), buffer, sizeof buffer,
                                    kCFStringEncodingMacRoman));
    // A null source pointer gives an empty handle.
    EXPECT_FALSE(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8));
}

TEST(CoreFoundationTest, FormatsReplaceEachPlaceholder) {
    struct Case {
        const char* name;
        CFStringRef made;
        const char* expected;  // null: refused
    };
    const CFTypeRef primary = str("5E7A-11");
    // Only %@ and %% are accepted, and the number of values must match the placeholders. For
    // "100%%@%@", %% gives a literal %, the @ stays as text, and %@ takes x, giving "100%@x". A
    // null value prints as "(null)" and an array as "(a, 2)".
    const std::vector<Case> cases = {
        {"service key",
         CFStringCreateWithFormat(nullptr, nullptr, CFSTR("State:/Network/Service/%@/DNS"),
                                  primary),
         "State:/Network/Service/5E7A-11/DNS"},
        {"two values", CFStringCreateWithFormat(nullptr, nullptr, str("%@/%@"), str("a"), num(64)),
         "a/64"},
        {"percent", CFStringCreateWithFormat(nullptr, nullptr, str("100%%@%@"), str("x")),
         "100%@x"},
        {"null value", CFStringCreateWithFormat(nullptr, nullptr, str("[%@]"), CFTypeRef()),
         "[(null)]"},
        {"array", CFStringCreateWithFormat(nullptr, nullptr, str("%@"), array({str("a"), num(2)})),
         "(a, 2)"},
        {"too few values", CFStringCreateWithFormat(nullptr, nullptr, str("%@ %@"), str("a")),
         nullptr},
        {"too many values",
         CFStringCreateWithFormat(nullptr, nullptr, str("%@"), str("a"), str("b")), nullptr},
        {"other conversion", CFStringCreateWithFormat(nullptr, nullptr, str("%d"), num(1)),
         nullptr},
        {"trailing percent", CFStringCreateWithFormat(nullptr, nullptr, str("50%")), nullptr},
        {"null format", CFStringCreateWithFormat(nullptr, nullptr, CFStringRef(), str("a")),
         nullptr},
    };
    for (const Case& c : cases) {
        // A format the layer refuses yields an empty handle rather than partial text.
        if (c.expected == nullptr) {
            EXPECT_FALSE(c.made) << c.name;
        } else {
            EXPECT_EQ(c.made.utf8(), c.expected) << c.name;
        }
    }
}

TEST(CoreFoundationTest, NumbersKeepTheirValueOrSayTheyDoNot) {
    const std::int32_t negative = -5;
    // An int-sized value widens to 64 bits unchanged, keeping its sign.
    const CFNumberRef small = CFNumberCreate(nullptr, kCFNumberIntType, &negative);
    std::int64_t wide = 0;
    ASSERT_TRUE(CFNumberGetValue(small, kCFNumberSInt64Type, &wide));
    EXPECT_EQ(wide, -5);

    const CFNumberRef large = num(std::int64_t{1} << 40);
    std::int32_t narrow = 0;
    // 2^40 does not fit in 32 bits, so the read reports failure instead of a truncated value.
    EXPECT_FALSE(CFNumberGetValue(large, kCFNumberSInt32Type, &narrow));
    EXPECT_TRUE(CFNumberGetValue(num(1088), kCFNumberSInt32Type, &narrow));
    EXPECT_EQ(narrow, 1088);
    // A null value pointer when creating, or an empty number handle when reading, both fail.
    EXPECT_FALSE(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr));
    EXPECT_FALSE(CFNumberGetValue(CFNumberRef(), kCFNumberSInt32Type, &narrow));
}

TEST(CoreFoundationTest, PropertyListFormKeepsNestedValues) {
    // The round trip goes through XML text and back, covering nested dictionaries, arrays of
    // numbers and an empty dictionary.
    const CFMutableDictionaryRef original = dict({
        {"IPv6", ipv6Entry("fd00::1", 64)},
        {"Flags", array({num(0), num(1088)})},
        {"Empty", dict({})},
    });
    plist_t node = toPlist(original);
    ASSERT_NE(node, nullptr);
    char* xml = nullptr;
    std::uint32_t length = 0;
    // plist_to_xml allocates the text, which is freed with std::free once parsed.
    plist_to_xml(node, &xml, &length);
    plist_free(node);
    ASSERT_NE(xml, nullptr);
    plist_t parsed = nullptr;
    plist_from_xml(xml, length, &parsed);
    std::free(xml);
    const CFTypeRef back = fromPlist(parsed);
    plist_free(parsed);
    EXPECT_TRUE(CFEqual(back, original));

    // A value that is no property-list value cannot be expressed at all.
    struct Opaque : Object {
        // Opaque is an Object that matches no property-list type.
        bool equals(const Object&) const override { return true; }
    };
    const CFMutableArrayRef mixed = array({str("a")});
    CFArrayAppendValue(mixed, CFTypeRef::fromObject(std::make_shared<Opaque>()));
    // One value with no property-list form makes the whole conversion return null; it is not
    // dropped.
    EXPECT_EQ(toPlist(mixed), nullptr);
}

}  // namespace
