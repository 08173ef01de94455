/*
 * Converts between Node-backed handles and libplist nodes in both directions by recursing over
 * arrays and dictionaries. toPlist is all-or-nothing: one Object anywhere frees the partial tree
 * and gives null. fromPlist is lenient: it drops element types it cannot hold and keeps the rest.
 * Every value it builds is immutable, so the typed mutable handles refuse what it returns.
 */
#include "corefoundation/PropertyList.h"

#include <cstdlib>

#include "corefoundation/Node.h"

namespace cf {

namespace {
using Kind = detail::Node::Kind;
}

plist_t toPlist(const CFTypeRef& value) {
    if (!value) return nullptr;
    const detail::Node& node = *value.node();
    switch (node.kind) {
        case Kind::String:
            return plist_new_string(node.text.c_str());
        case Kind::Number:
            // Numbers go out as libplist unsigned integers, so a negative int64 is reinterpreted:
            // -1 becomes 18446744073709551615, and the cast in fromPlist turns it back into -1.
            return plist_new_uint(static_cast<std::uint64_t>(node.number));
        case Kind::Array: {
            plist_t array = plist_new_array();
            for (const CFTypeRef& item : node.items) {
                plist_t converted = toPlist(item);
                if (converted == nullptr) {
                    // Freeing the array also frees the items already appended to it.
                    plist_free(array);
                    return nullptr;
                }
                plist_array_append_item(array, converted);
            }
            return array;
        }
        case Kind::Dictionary: {
            plist_t dictionary = plist_new_dict();
            for (const auto& entry : node.entries) {
                plist_t converted = toPlist(entry.second);
                if (converted == nullptr) {
                    plist_free(dictionary);
                    return nullptr;
                }
                plist_dict_set_item(dictionary, entry.first.c_str(), converted);
            }
            return dictionary;
        }
        case Kind::Object:
            return nullptr;
    }
    return nullptr;
}

CFTypeRef fromPlist(plist_t plist) {
    if (plist == nullptr) return nullptr;
    switch (plist_get_node_type(plist)) {
        case PLIST_STRING: {
            auto node = std::make_shared<detail::Node>(Kind::String);
            char* text = nullptr;
            plist_get_string_val(plist, &text);
            // A missing string value reads as empty text; libplist's returned copy is freed once
            // it is in the Node.
            node->text = text != nullptr ? text : "";
            std::free(text);
            return CFTypeRef(std::move(node));
        }
        case PLIST_UINT: {
            auto node = std::make_shared<detail::Node>(Kind::Number);
            std::uint64_t number = 0;
            plist_get_uint_val(plist, &number);
            // Values above INT64_MAX wrap to negative numbers, the reverse of the cast in toPlist.
            node->number = static_cast<std::int64_t>(number);
            return CFTypeRef(std::move(node));
        }
        case PLIST_ARRAY: {
            auto node = std::make_shared<detail::Node>(Kind::Array);
            const std::uint32_t size = plist_array_get_size(plist);
            for (std::uint32_t i = 0; i < size; ++i) {
                CFTypeRef item = fromPlist(plist_array_get_item(plist, i));
                // Unsupported items are skipped, so the result can be shorter than the source
                // array.
                if (item) node->items.push_back(std::move(item));
            }
            return CFTypeRef(std::move(node));
        }
        case PLIST_DICT: {
            auto node = std::make_shared<detail::Node>(Kind::Dictionary);
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(plist, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(plist, iterator, &key, &item);
                // A null key marks the end of iteration; each key is a malloc'd copy, freed once
                // it has been copied into the map.
                if (key == nullptr) break;
                CFTypeRef converted = fromPlist(item);
                // emplace keeps the first entry for a key; the item's converted value is dropped
                // when it is unsupported.
                if (converted) node->entries.emplace(key, std::move(converted));
                std::free(key);
            }
            std::free(iterator);
            return CFTypeRef(std::move(node));
        }
        default:
            return nullptr;
    }
}

}  // namespace cf
