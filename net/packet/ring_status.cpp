// Status words of ring frames and blocks, and handing them to the program.
// The data cache is virtually indexed and the program's mapping of a ring
// may have another colour than the kernel's: every line the kernel wrote is
// written back before the status word that hands it over, and the status
// word's own line right after it is written.
#include "internal.h"

#include <asm/cacheflush.h>

namespace zavik::packet {

namespace {

constexpr unsigned long RING_PAGE = 4096;

u32 *status_word(const packet_sock *po, const void *frame) {
  char *f = static_cast<char *>(const_cast<void *>(frame));
  return reinterpret_cast<u32 *>(po->ring_version == RING_V3 ? f + 20 : f);
}

}  // namespace

// Writes back and invalidates the kernel's lines of the page holding addr.
void ring_flush_page(const void *addr) {
  flush_data_cache_page(reinterpret_cast<unsigned long>(addr) & ~(RING_PAGE - 1));
}

void ring_flush_range(const char *start, const char *end) {
  for (unsigned long p = reinterpret_cast<unsigned long>(start) & ~(RING_PAGE - 1);
       p < reinterpret_cast<unsigned long>(end); p += RING_PAGE)
    flush_data_cache_page(p);
}

void __packet_set_status(packet_sock *po, void *frame, u32 status) {
  u32 *w = status_word(po, frame);
  __atomic_store_n(w, status, __ATOMIC_RELEASE);
  ring_flush_page(w);
}

u32 __packet_get_status(const packet_sock *po, const void *frame) {
  u32 *w = status_word(po, frame);
  ring_flush_page(w);
  return __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

void ring_hand_over_frame(packet_sock *po, void *frame, const char *data_end, u32 status) {
  ring_flush_range(static_cast<const char *>(frame), data_end);
  __packet_set_status(po, frame, status);
}

void ring_hand_over_block(block_desc *b, u32 status) {
  char *start = reinterpret_cast<char *>(b);
  if (b->blk_len > RING_PAGE)
    ring_flush_range(start + RING_PAGE, start + b->blk_len);
  __atomic_store_n(&b->block_status, status, __ATOMIC_RELEASE);
  ring_flush_page(b);
}

unsigned int retire_timeout_ms(u32 speed, u32 block_size) {
  if (speed < 1000 || speed == 0xffffffffu)
    return 8;
  int mbits = static_cast<int>(block_size * 8) / (1024 * 1024);
  return static_cast<unsigned int>(mbits) / (speed / 1000) + 1;
}

u32 ring_block_status(const block_desc *b) {
  ring_flush_page(&b->block_status);
  return __atomic_load_n(&b->block_status, __ATOMIC_ACQUIRE);
}

}  // namespace zavik::packet
