/*
 * Hands out zeroed heap blocks, at least one byte even for size zero, and throws std::bad_alloc
 * when none can be had; release goes through free.
 */
#include "bridges/LibraryBlock.h"

#include <cstdlib>

void* allocateLibraryBlock(std::size_t size) {
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void releaseLibraryBlock(void* block) noexcept { std::free(block); }
