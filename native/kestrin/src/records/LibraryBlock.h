#pragma once

#include <cstddef>
#include <new>
#include <vector>

struct AdapterEntity;

// Every block the library hands out comes from here, whatever its type and length, so that one
// release (`ReleaseArray`) serves them all.

// A zeroed block of `size` bytes; never null, also for 0 (then a valid block of one byte). A
// header before the block records how it was obtained: a large block is a mapping of its own,
// offered huge pages, a small one comes from the heap. Throws std::bad_alloc. Any thread.
void* allocateLibraryBlock(std::size_t size);

// Gives back a block from `allocateLibraryBlock` (and only such a block: never one from malloc);
// null is ignored. Any thread.
void releaseLibraryBlock(void* block) noexcept;

// A zeroed block of `count` records of T, room for at least one, so that an empty list is still
// a valid block (records are plain data, nothing is constructed). Throws std::bad_alloc.
template <class T>
T* allocateLibraryArray(std::size_t count) {
    const std::size_t room = count == 0 ? 1 : count;
    if (room > static_cast<std::size_t>(-1) / sizeof(T)) {
        throw std::bad_alloc();
    }
    return static_cast<T*>(allocateLibraryBlock(room * sizeof(T)));
}

// Releases the `DNS` block of every entity of `list` but `kept` and sets it to null. Any thread.
void releaseDnsBlocks(std::vector<AdapterEntity>& list,
                      const AdapterEntity* kept = nullptr) noexcept;
