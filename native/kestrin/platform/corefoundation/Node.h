#pragma once

// Layer-internal: only the corefoundation .cpp files include this header.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corefoundation/CFBase.h"

namespace cf::detail {

// The shared value behind a handle; `kind` says which member holds it.
struct Node {
    enum class Kind { String, Number, Array, Dictionary, Object };

    explicit Node(Kind k, bool m = false) : kind(k), isMutable(m) {}

    Kind kind;
    bool isMutable;
    std::string text;  // String, UTF-8
    std::int64_t number = 0;
    std::vector<CFTypeRef> items;
    std::map<std::string, CFTypeRef> entries;  // keys are string texts
    std::shared_ptr<const Object> object;
};

inline bool isKind(const CFTypeRef& value, Node::Kind kind) {
    return value && value.node()->kind == kind;
}

// `value` when it holds a value of `kind` (and, if asked, a mutable one), else null.
inline CFTypeRef onlyKind(const CFTypeRef& value, Node::Kind kind, bool mutableOnly = false) {
    return isKind(value, kind) && (!mutableOnly || value.node()->isMutable) ? value : nullptr;
}

// True when `container` can be reached from `value`: adding `value` would make a cycle.
bool reaches(const CFTypeRef& value, const Node* container);

}  // namespace cf::detail
