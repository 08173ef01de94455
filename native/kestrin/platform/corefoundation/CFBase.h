#pragma once

// The CoreFoundation basics the system code uses: the shared-ownership value handle that stands
// in for CFTypeRef, equality, and the allocator argument it passes. A handle shares its value
// like a retained reference; the value is freed with its last handle, so no release call exists.

#include <cstddef>
#include <memory>

namespace cf {

using Boolean = bool;
using CFIndex = long;

// Allocators are accepted for the calls' shape and ignored: values live on the C++ heap.
using CFAllocatorRef = const void*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
inline constexpr CFAllocatorRef kCFAllocatorSystemDefault = nullptr;

namespace detail {
struct Node;
}

// A value that is not a property-list value (a network service, a preferences session, ...)
// held by a handle, so that arrays can carry it. Immutable after creation; any thread.
class Object {
public:
    virtual ~Object() = default;
    // CFEqual for two objects of the same dynamic type.
    virtual bool equals(const Object& other) const = 0;
};

// CFTypeRef: a handle that shares one value (string, number, array, dictionary or Object) or is
// null. Copying a handle shares the value, as retaining does. A value may be read from several
// threads at once; a mutable one must not be changed while another thread reads it.
class CFTypeRef {
public:
    CFTypeRef() = default;
    CFTypeRef(std::nullptr_t) {}
    explicit CFTypeRef(std::shared_ptr<detail::Node> value) : value_(std::move(value)) {}

    explicit operator bool() const { return value_ != nullptr; }
    friend bool operator==(const CFTypeRef& a, std::nullptr_t) { return !a.value_; }
    friend bool operator!=(const CFTypeRef& a, std::nullptr_t) { return a.value_ != nullptr; }

    // Same value (not merely equal values).
    bool sameAs(const CFTypeRef& other) const { return value_ == other.value_; }

    // The layer's own access to the shared value.
    const std::shared_ptr<detail::Node>& node() const { return value_; }

    // A handle carrying `object`.
    static CFTypeRef fromObject(std::shared_ptr<const Object> object);
    // The carried object when it is a T, else null.
    template <class T>
    std::shared_ptr<const T> objectAs() const {
        return std::dynamic_pointer_cast<const T>(object());
    }

private:
    std::shared_ptr<const Object> object() const;

    std::shared_ptr<detail::Node> value_;
};

// A property-list value as the stores hand it out.
using CFPropertyListRef = CFTypeRef;

// Deep equality: strings by their text, numbers by value, arrays element by element, dictionaries
// by their keys and values, objects by Object::equals. False when either side is null.
// Any thread.
Boolean CFEqual(const CFTypeRef& a, const CFTypeRef& b);

}  // namespace cf
