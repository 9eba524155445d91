// Bad-block lists: sorted, non-overlapping ranges of a device known to be
// unreadable, each with an acknowledged mark (recorded in the device's own
// metadata). Readers take no lock and retry when a writer intervened.
#pragma once

#include <zavik/seqlock.h>
#include <zavik/types.h>

namespace zavik {

struct device;

// One entry: bit 63 acknowledged, bits 62-9 the start in blocks, bits 8-0
// the length minus one.
inline constexpr int BB_LEN_MASK = 0x1ff;
inline constexpr int BB_MAX_LEN = 512;
inline constexpr int MAX_BADBLOCKS = 512;  // one page of entries
inline constexpr u64 BB_OFFSET(u64 x) { return (x & 0x7ffffffffffffe00ull) >> 9; }
inline constexpr int BB_LEN(u64 x) { return static_cast<int>(x & BB_LEN_MASK) + 1; }
inline constexpr bool BB_ACK(u64 x) { return x >> 63; }
inline constexpr u64 BB_MAKE(u64 a, int l, bool ack) {
  return a << 9 | static_cast<u64>(l - 1) | static_cast<u64>(ack) << 63;
}

struct badblocks {
  device *dev;        // owner of the page when it is a managed allocation
  int count;          // entries in use
  int unacked_exist;  // unacknowledged entries may exist
  int shift;          // block size as a power of two in sectors; < 0 disabled
  u64 *page;
  int changed;        // set by every change; cleared by the owner once saved
  seqlock_t lock;
  sector_t sector;  // for the owner
  sector_t size;    // for the owner
};

// 0 none overlaps, 1 only acknowledged ranges do, -1 an unacknowledged one
// does; first_bad and bad_sectors give the lowest overlapping entry.
int badblocks_check(badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors);
// 0, or 1 when the list is full or disabled.
int badblocks_set(badblocks *bb, sector_t s, int sectors, int acknowledged);
// 0, or -ENOSPC when a split finds the list full.
int badblocks_clear(badblocks *bb, sector_t s, int sectors);
void ack_all_badblocks(badblocks *bb);
ssize_t badblocks_show(badblocks *bb, char *page, int unack);
ssize_t badblocks_store(badblocks *bb, const char *page, size_t len, int unack);
int badblocks_init(badblocks *bb, int enable);
void badblocks_exit(badblocks *bb);
int devm_init_badblocks(device *dev, badblocks *bb);

}  // namespace zavik
