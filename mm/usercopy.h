// The user-copy check's parts, for the slab allocator and the tests.
#pragma once

namespace zavik {

struct page;

// The cache's name when [ptr, ptr + n) is not within one object of the slab
// page p, else NULL.
const char *__check_heap_object(const void *ptr, unsigned long n, page *p);
// Why a copy of n bytes at ptr is refused ("<null>", a cache name ...), or NULL.
const char *check_object_reason(const void *ptr, unsigned long n);

}  // namespace zavik
