#include "platform/huge_pages.h"

#include <cstdlib>
#include <sys/mman.h>

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

void *huge_pages_alloc(std::size_t size)
{
    const std::size_t whole = (size + huge_page - 1) & ~(huge_page - 1);
    void *const block = std::aligned_alloc(huge_page, whole);
    // Advice only: without it the block is the same memory in small pages.
    if (block != nullptr)
        madvise(block, whole, MADV_HUGEPAGE);
    return block;
}

void huge_pages_free(void *block) { std::free(block); }
