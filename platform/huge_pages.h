// Memory in huge pages, for tables of a megabyte or more that a hot loop
// reads at random: in pages of 4 KiB every few reads miss the core's first
// table of pages and many of the first touches fault one by one.
#pragma once

#include <cstddef>

// size bytes, not cleared, aligned to a huge page and asked to be backed
// by huge pages where the system gives them (else by ordinary pages); null
// when there is no memory.  Given back with huge_pages_free.
void *huge_pages_alloc(std::size_t size);
void huge_pages_free(void *block);
