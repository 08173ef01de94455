#include "records/LibraryBlock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "records/Records.h"

namespace {

// How a block was obtained, kept in the header just before the block.
enum class Source : std::size_t { Heap = 1, Mapping = 2 };

// Precedes every block; its size keeps the block aligned for any record.
struct alignas(alignof(std::max_align_t)) Header {
    Source source;
    std::size_t mappedLength;  // the whole mapping, header included (Mapping only)
};

// From this size on a block is a mapping of its own: fresh pages come zeroed from the kernel, so
// nothing has to clear them, and giving it back returns the memory at once.
constexpr std::size_t kMappingThreshold = std::size_t(1) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;

Header* headerOf(void* block) { return static_cast<Header*>(block) - 1; }

void* mapBlock(std::size_t length) {
    const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t kept = (length + pageSize - 1) & ~(pageSize - 1);
    // A tail of small pages costs a fault per page: whole huge pages when that adds little.
    const std::size_t whole = (kept + kHugePage - 1) & ~(kHugePage - 1);
    if (whole - kept <= kept / 16) {
        kept = whole;
    }
    // Room to start on a huge-page boundary, so that the kernel can back the block with huge
    // pages; the slack before and after is given back at once.
    const std::size_t reserved = kept + kHugePage;
    void* mapping =
        ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapping);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) {
        ::munmap(mapping, aligned - start);
    }
    const std::uintptr_t end = start + reserved;
    if (end > aligned + kept) {
        ::munmap(reinterpret_cast<void*>(aligned + kept), end - (aligned + kept));
    }
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), kept, MADV_HUGEPAGE);  // a hint: may be refused
#endif
    Header* header = reinterpret_cast<Header*>(aligned);
    header->source = Source::Mapping;
    header->mappedLength = kept;
    return header + 1;
}

}  // namespace

void* allocateLibraryBlock(std::size_t size) {
    const std::size_t payload = size == 0 ? 1 : size;
    if (payload > static_cast<std::size_t>(-1) - sizeof(Header) - 3 * kHugePage) {
        throw std::bad_alloc();
    }
    const std::size_t length = sizeof(Header) + payload;
    void* block = length >= kMappingThreshold ? mapBlock(length) : nullptr;
    if (block == nullptr) {
        Header* header = static_cast<Header*>(std::calloc(length, 1));
        if (header == nullptr) {
            throw std::bad_alloc();
        }
        header->source = Source::Heap;
        block = header + 1;
    }
    return block;
}

void releaseLibraryBlock(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    Header* header = headerOf(block);
    if (header->source == Source::Mapping) {
        ::munmap(header, header->mappedLength);
    } else {
        std::free(header);
    }
}

void releaseDnsBlocks(std::vector<AdapterEntity>& list, const AdapterEntity* kept) noexcept {
    for (AdapterEntity& entity : list) {
        if (&entity != kept) {
            releaseLibraryBlock(entity.DNS);
            entity.DNS = nullptr;
        }
    }
}
