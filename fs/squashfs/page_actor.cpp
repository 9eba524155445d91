// Page actors: where a decompressor writes a block, one 4096-byte piece at
// a time. A buffer actor hands out kernel buffers; a page actor maps
// page-cache pages atomically, one at a time, so the output goes straight
// into the page cache and nothing may sleep until it is finished.
#include <zavik/highmem.h>
#include <zavik/slab.h>

#include "squashfs.h"

namespace zavik {

namespace {

void *cache_first_page(squashfs_page_actor *actor) {
  actor->next_page = 1;
  return actor->buffer[0];
}

void *cache_next_page(squashfs_page_actor *actor) {
  if (actor->next_page == actor->pages)
    return nullptr;
  return actor->buffer[actor->next_page++];
}

void cache_finish_page(squashfs_page_actor *) {}

void *direct_first_page(squashfs_page_actor *actor) {
  actor->next_page = 1;
  actor->pageaddr = kmap_atomic(actor->page[0]);
  return actor->pageaddr;
}

void *direct_next_page(squashfs_page_actor *actor) {
  if (actor->pageaddr)
    kunmap_atomic(actor->pageaddr);
  actor->pageaddr = actor->next_page == actor->pages ? nullptr : kmap_atomic(actor->page[actor->next_page++]);
  return actor->pageaddr;
}

void direct_finish_page(squashfs_page_actor *actor) {
  if (actor->pageaddr)
    kunmap_atomic(actor->pageaddr);
  actor->pageaddr = nullptr;
}

}  // namespace

namespace {

squashfs_page_actor *actor_init(int pages, int length, void *(*first)(squashfs_page_actor *),
                                void *(*next)(squashfs_page_actor *), void (*finish)(squashfs_page_actor *)) {
  auto *actor = static_cast<squashfs_page_actor *>(kmalloc(sizeof(squashfs_page_actor), GFP_KERNEL));
  if (!actor)
    return nullptr;
  actor->length = length ? length : pages * SQUASHFS_PAGE_SIZE;
  actor->pageaddr = nullptr;
  actor->pages = pages;
  actor->next_page = 0;
  actor->squashfs_first_page = first;
  actor->squashfs_next_page = next;
  actor->squashfs_finish_page = finish;
  return actor;
}

}  // namespace

squashfs_page_actor *squashfs_page_actor_init(void **buffer, int pages, int length) {
  squashfs_page_actor *actor = actor_init(pages, length, cache_first_page, cache_next_page, cache_finish_page);
  if (actor)
    actor->buffer = buffer;
  return actor;
}

squashfs_page_actor *squashfs_page_actor_init_special(page **page_list, int pages, int length) {
  squashfs_page_actor *actor = actor_init(pages, length, direct_first_page, direct_next_page, direct_finish_page);
  if (actor)
    actor->page = page_list;
  return actor;
}

}  // namespace zavik
