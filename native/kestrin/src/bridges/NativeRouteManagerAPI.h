#pragma once

// The library's C interface and the small conversions its exports share.

#include <string>
#include <vector>

#include "bridges/NativeRouteManagerTypes.h"

extern "C" {

// Gives back any block the library handed out: an array, a single entity or an entity's `DNS`
// block. Null is ignored. Any thread; no lock.
void ReleaseArray(void* block);

}  // extern "C"

// The functions below keep no state and take no lock; any thread may call them.

// Makes `destination` an independent deep copy of `source`, with a `DNS` block of its own (a
// valid block also for 0 servers). `destination` should be a fresh zeroed record: the pointer
// it held is overwritten, not released. Null pointers: no effect. Throws std::bad_alloc.
void copyAdapterEntity(AdapterEntity* destination, const AdapterEntity* source);

// One wide character per byte, each byte taken as a signed char.
std::wstring to_wstring(std::string text);

// One byte per wide character: its low 8 bits.
std::string to_string(std::wstring text);

// Cuts `text` at every `delimiter`: empty items stay, a trailing delimiter adds no item,
// the empty text gives no items, nothing is trimmed.
std::vector<std::wstring> split(std::wstring text, wchar_t delimiter);

// Decimal text of a result code, as a 32-bit signed number.
std::string getStringFromNum(long code);

// "AVAILABLE", "DISCONNECTED", "DISABLED", or "UNKNOWN" for any other value.
std::string adapterStatusCodeToText(AdapterStatus status);
