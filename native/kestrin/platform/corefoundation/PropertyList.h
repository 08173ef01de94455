#pragma once

// Layer-internal: conversion between values and libplist nodes, for the stores' files.
// Pure functions; any thread.

#include <plist/plist.h>

#include "corefoundation/CFBase.h"

namespace cf {

// A new libplist node (the caller frees it) holding `value`; null when `value` is null or holds
// an Object somewhere, which a property list cannot carry.
plist_t toPlist(const CFTypeRef& value);

// An immutable value holding `node`. Strings, integers, arrays and dictionaries are kept;
// booleans, reals, data, dates and uids have no value type here and are left out (null at the top).
CFTypeRef fromPlist(plist_t node);

}  // namespace cf
