#include "records/LibraryBlock.h"

#include <cstdlib>

#include "records/Records.h"

void* allocateLibraryBlock(std::size_t size) {
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void releaseLibraryBlock(void* block) noexcept { std::free(block); }

void releaseDnsBlocks(std::vector<AdapterEntity>& list, const AdapterEntity* kept) noexcept {
    for (AdapterEntity& entity : list) {
        if (&entity != kept) {
            releaseLibraryBlock(entity.DNS);
            entity.DNS = nullptr;
        }
    }
}
