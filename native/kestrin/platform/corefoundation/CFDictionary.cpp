/*
 * Implements the CFDictionary calls over the Node's entries map, keyed by the text of string keys.
 * Two distinct string handles with the same text therefore address one entry. Typed handles go
 * through onlyKind, and the mutable one also needs the node's isMutable flag.
 */
#include "corefoundation/CFDictionary.h"

#include "corefoundation/Node.h"

namespace cf {

namespace {
using Kind = detail::Node::Kind;
using detail::onlyKind;
}  // namespace

CFDictionaryRef::CFDictionaryRef(const CFTypeRef& value)
    : CFTypeRef(onlyKind(value, Kind::Dictionary)) {}

CFMutableDictionaryRef::CFMutableDictionaryRef(const CFTypeRef& value)
    : CFDictionaryRef(onlyKind(value, Kind::Dictionary, true)) {}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    return CFMutableDictionaryRef(
        CFTypeRef(std::make_shared<detail::Node>(Kind::Dictionary, true)));
}

CFIndex CFDictionaryGetCount(const CFDictionaryRef& dictionary) {
    return dictionary ? static_cast<CFIndex>(dictionary.node()->entries.size()) : 0;
}

CFTypeRef CFDictionaryGetValue(const CFDictionaryRef& dictionary, const CFTypeRef& key) {
    if (!dictionary || !detail::isKind(key, Kind::String)) return nullptr;
    const auto& entries = dictionary.node()->entries;
    // Lookup is by text alone; the key handle itself is never stored.
    const auto found = entries.find(key.node()->text);
    return found == entries.end() ? nullptr : found->second;
}

void CFDictionarySetValue(const CFMutableDictionaryRef& dictionary, const CFTypeRef& key,
                          const CFTypeRef& value) {
    // The cycle check rejects setting the dictionary into itself, or into a value that already
    // contains it.
    if (!dictionary || !value || !detail::isKind(key, Kind::String) ||
        detail::reaches(value, dictionary.node().get())) {
        return;
    }
    // operator[] inserts or replaces; the key's text is copied into the map, while the value's
    // handle is shared.
    dictionary.node()->entries[key.node()->text] = value;
}

}  // namespace cf
