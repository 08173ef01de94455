/*
 * Holds the non-inline parts of the value handle: wrapping an Object in a Node, the cycle check
 * that the array and dictionary setters run before storing, and deep equality over the five kinds.
 */
#include "corefoundation/CFBase.h"

#include <typeinfo>

#include "corefoundation/Node.h"

namespace cf {

CFTypeRef CFTypeRef::fromObject(std::shared_ptr<const Object> object) {
    if (!object) return nullptr;
    auto node = std::make_shared<detail::Node>(detail::Node::Kind::Object);
    node->object = std::move(object);
    return CFTypeRef(std::move(node));
}

std::shared_ptr<const Object> CFTypeRef::object() const {
    // Null unless the handle holds an Object node, so objectAs<T> yields null for strings, numbers
    // and containers.
    return detail::isKind(*this, detail::Node::Kind::Object) ? value_->object : nullptr;
}

namespace detail {

// A depth-first walk over items and entries. It relies on the tree having no cycles, which the
// setters' use of this check keeps. Its cost grows with the size of value's tree on every append
// or set.
bool reaches(const CFTypeRef& value, const Node* container) {
    if (!value) return false;
    const Node* node = value.node().get();
    if (node == container) return true;
    for (const CFTypeRef& item : node->items) {
        if (reaches(item, container)) return true;
    }
    for (const auto& entry : node->entries) {
        if (reaches(entry.second, container)) return true;
    }
    return false;
}

}  // namespace detail

Boolean CFEqual(const CFTypeRef& a, const CFTypeRef& b) {
    using Kind = detail::Node::Kind;
    if (!a || !b) return false;
    // Identity shortcut: a value is equal to itself without walking it.
    if (a.sameAs(b)) return true;
    const detail::Node& x = *a.node();
    const detail::Node& y = *b.node();
    if (x.kind != y.kind) return false;
    switch (x.kind) {
        case Kind::String:
            return x.text == y.text;
        case Kind::Number:
            return x.number == y.number;
        case Kind::Array:
            if (x.items.size() != y.items.size()) return false;
            for (std::size_t i = 0; i < x.items.size(); ++i) {
                if (!CFEqual(x.items[i], y.items[i])) return false;
            }
            return true;
        case Kind::Dictionary: {
            if (x.entries.size() != y.entries.size()) return false;
            // std::map keeps keys sorted, so same-sized dictionaries compare pairwise in order.
            // For example, {a, b} against {a, c} fails at the second pair.
            auto i = x.entries.begin();
            for (auto j = y.entries.begin(); i != x.entries.end(); ++i, ++j) {
                if (i->first != j->first || !CFEqual(i->second, j->second)) return false;
            }
            return true;
        }
        case Kind::Object: {
            // Named first: clang warns of the dereference evaluated inside typeid.
            const auto& left = *x.object;
            const auto& right = *y.object;
            // typeid on the referenced objects compares dynamic types, so equals only ever sees an
            // argument of its own type.
            return typeid(left) == typeid(right) && left.equals(right);
        }
    }
    // Not reached for the five kinds; keeps every path returning.
    return false;
}

}  // namespace cf
