// Bad-block lists: one page of sorted ranges of at most 512 blocks each,
// changed under a sequence lock with interrupts masked and read without one.
#include <zavik/badblocks.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <asm/page.h>

namespace zavik {

namespace {

constexpr size_t BB_PAGE = 4096;

// Clears the unacknowledged mark when no entry lacks its acknowledgement.
void badblocks_update_acked(badblocks *bb) {
  const u64 *p = bb->page;
  for (int i = 0; i < bb->count; i++)
    if (!BB_ACK(p[i]))
      return;
  bb->unacked_exist = 0;
}

void move_entries(u64 *p, int to, int from, int n) {
  if (n > 0)
    memmove(p + to, p + from, static_cast<size_t>(n) * sizeof(u64));
}

int __badblocks_init(device *dev, badblocks *bb, int enable) {
  bb->dev = dev;
  bb->count = 0;
  bb->shift = enable ? 0 : -1;
  bb->page = static_cast<u64 *>(dev ? devm_kzalloc(dev, BB_PAGE, GFP_KERNEL) : kzalloc(BB_PAGE, GFP_KERNEL));
  if (!bb->page) {
    bb->shift = -1;
    return -ENOMEM;
  }
  seqlock_init(&bb->lock);
  return 0;
}

}  // namespace

int badblocks_check(badblocks *bb, sector_t s, int sectors, sector_t *first_bad, int *bad_sectors) {
  sector_t target = s + static_cast<sector_t>(sectors);
  if (bb->shift > 0) {
    // Whole blocks touched by the range.
    s >>= bb->shift;
    target += (1ull << bb->shift) - 1;
    target >>= bb->shift;
  }
  const u64 *p = bb->page;
  int rv;
  unsigned seq;
  do {
    seq = read_seqbegin(&bb->lock);
    rv = 0;
    int lo = 0, hi = bb->count;
    // The last entry starting before the end of the range.
    while (hi - lo > 1) {
      int mid = (lo + hi) / 2;
      if (BB_OFFSET(p[mid]) < target)
        lo = mid;
      else
        hi = mid;
    }
    if (hi > lo) {
      for (; lo >= 0 && BB_OFFSET(p[lo]) + static_cast<u64>(BB_LEN(p[lo])) > s; lo--) {
        if (BB_OFFSET(p[lo]) >= target)
          continue;
        rv = rv != -1 && BB_ACK(p[lo]) ? 1 : -1;
        *first_bad = BB_OFFSET(p[lo]);
        *bad_sectors = BB_LEN(p[lo]);
      }
    }
  } while (read_seqretry(&bb->lock, seq));
  return rv;
}

int badblocks_set(badblocks *bb, sector_t s, int sectors, int acknowledged) {
  if (bb->shift < 0)
    return 1;
  if (bb->shift) {
    // Widened to whole blocks: a block is never declared good by rounding.
    sector_t next = s + static_cast<sector_t>(sectors);
    s >>= bb->shift;
    next += (1ull << bb->shift) - 1;
    next >>= bb->shift;
    sectors = static_cast<int>(next - s);
  }
  const bool ack_new = acknowledged;
  int rv = 0;
  unsigned long flags;
  write_seqlock_irqsave(&bb->lock, flags);
  u64 *p = bb->page;
  int lo = 0, hi = bb->count;
  // lo: the last entry starting at or before s; hi: the first after it.
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (BB_OFFSET(p[mid]) <= s)
      lo = mid;
    else
      hi = mid;
  }
  if (hi > lo && BB_OFFSET(p[lo]) > s)
    hi = lo;

  if (hi > lo) {
    sector_t a = BB_OFFSET(p[lo]), e = a + static_cast<sector_t>(BB_LEN(p[lo]));
    if (e >= s) {
      bool ack = BB_ACK(p[lo]);
      const sector_t end = s + static_cast<sector_t>(sectors);
      ack = s == a && end >= e ? ack_new : ack && ack_new;
      if (e < end)
        e = end;
      if (e - a <= BB_MAX_LEN) {
        p[lo] = BB_MAKE(a, static_cast<int>(e - a), ack);
        s = e;
      } else {
        p[lo] = BB_MAKE(a, BB_MAX_LEN, ack);
        s = a + BB_MAX_LEN;
      }
      sectors = static_cast<int>(e - s);
    }
  }
  if (sectors && hi < bb->count) {
    // Perhaps the range reaches the next entry: that entry grows down to it.
    sector_t a = BB_OFFSET(p[hi]), e = a + static_cast<sector_t>(BB_LEN(p[hi]));
    const sector_t end = s + static_cast<sector_t>(sectors);
    if (a <= end) {
      bool ack = BB_ACK(p[hi]);
      if (e <= end) {
        e = end;
        ack = ack_new;
      } else {
        ack = ack && ack_new;
      }
      a = s;
      if (e - a <= BB_MAX_LEN) {
        p[hi] = BB_MAKE(a, static_cast<int>(e - a), ack);
        s = e;
      } else {
        p[hi] = BB_MAKE(a, BB_MAX_LEN, ack);
        s = a + BB_MAX_LEN;
      }
      sectors = static_cast<int>(e - s);
      lo = hi;
      hi++;
    }
  }
  if (sectors == 0 && hi < bb->count) {
    // s is lo's end: lo and hi may now touch and fit in one entry.
    sector_t a = BB_OFFSET(p[hi]);
    int newlen = BB_LEN(p[lo]) + BB_LEN(p[hi]) - static_cast<int>(s - a);
    if (s >= a && newlen < BB_MAX_LEN) {
      bool ack = BB_ACK(p[lo]) && BB_ACK(p[hi]);
      p[lo] = BB_MAKE(BB_OFFSET(p[lo]), newlen, ack);
      move_entries(p, hi, hi + 1, bb->count - hi - 1);
      bb->count--;
    }
  }
  while (sectors) {
    // What remains goes in before hi, in entries of at most 512 blocks.
    if (bb->count >= MAX_BADBLOCKS) {
      rv = 1;
      break;
    }
    int n = min(sectors, BB_MAX_LEN);
    move_entries(p, hi + 1, hi, bb->count - hi);
    bb->count++;
    p[hi] = BB_MAKE(s, n, ack_new);
    hi++;
    sectors -= n;
    s += static_cast<sector_t>(n);
  }
  bb->changed = 1;
  if (!ack_new)
    bb->unacked_exist = 1;
  else
    badblocks_update_acked(bb);
  write_sequnlock_irqrestore(&bb->lock, flags);
  return rv;
}

int badblocks_clear(badblocks *bb, sector_t s, int sectors) {
  sector_t target = s + static_cast<sector_t>(sectors);
  if (bb->shift > 0) {
    // Narrowed to whole blocks: a block is never declared good by rounding.
    s += (1ull << bb->shift) - 1;
    s >>= bb->shift;
    target >>= bb->shift;
  }
  int rv = 0;
  unsigned long flags;
  write_seqlock_irqsave(&bb->lock, flags);
  u64 *p = bb->page;
  int lo = 0, hi = bb->count;
  // The last entry starting before the end of the range.
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (BB_OFFSET(p[mid]) < target)
      lo = mid;
    else
      hi = mid;
  }
  if (hi > lo && target > s) {
    // Only that entry can reach past the end of the range: keep its tail.
    sector_t a = BB_OFFSET(p[lo]), end = a + static_cast<sector_t>(BB_LEN(p[lo]));
    if (end > target && a < target) {
      bool ack = BB_ACK(p[lo]);
      if (a < s) {
        if (bb->count >= MAX_BADBLOCKS) {
          rv = -ENOSPC;
          goto out;
        }
        move_entries(p, lo + 1, lo, bb->count - lo);
        bb->count++;
        p[lo] = BB_MAKE(a, static_cast<int>(s - a), ack);
        lo++;
      }
      p[lo] = BB_MAKE(target, static_cast<int>(end - target), ack);
      hi = lo;
      lo--;
    }
    for (; lo >= 0 && BB_OFFSET(p[lo]) + static_cast<u64>(BB_LEN(p[lo])) > s && BB_OFFSET(p[lo]) < target; lo--) {
      if (BB_OFFSET(p[lo]) < s) {
        // Keep the part before the range.
        sector_t start = BB_OFFSET(p[lo]);
        p[lo] = BB_MAKE(start, static_cast<int>(s - start), BB_ACK(p[lo]));
        break;
      }
    }
    // Everything strictly between lo and hi lay inside the range.
    if (hi - lo > 1) {
      move_entries(p, lo + 1, hi, bb->count - hi);
      bb->count -= hi - lo - 1;
    }
  }
  badblocks_update_acked(bb);
  bb->changed = 1;
out:
  write_sequnlock_irqrestore(&bb->lock, flags);
  return rv;
}

void ack_all_badblocks(badblocks *bb) {
  if (!bb->page || bb->changed)
    return;
  unsigned long flags;
  write_seqlock_irqsave(&bb->lock, flags);
  if (!bb->changed && bb->unacked_exist) {
    u64 *p = bb->page;
    for (int i = 0; i < bb->count; i++)
      if (!BB_ACK(p[i]))
        p[i] = BB_MAKE(BB_OFFSET(p[i]), BB_LEN(p[i]), true);
    bb->unacked_exist = 0;
  }
  write_sequnlock_irqrestore(&bb->lock, flags);
}

ssize_t badblocks_show(badblocks *bb, char *page, int unack) {
  if (bb->shift < 0)
    return 0;
  const u64 *p = bb->page;
  size_t len;
  unsigned seq;
  do {
    seq = read_seqbegin(&bb->lock);
    len = 0;
    for (int i = 0; len < BB_PAGE - 1 && i < bb->count; i++) {
      if (unack && BB_ACK(p[i]))
        continue;
      len += static_cast<size_t>(scnprintf(page + len, BB_PAGE - len, "%llu %u\n",
                                           static_cast<unsigned long long>(BB_OFFSET(p[i])) << bb->shift,
                                           static_cast<unsigned>(BB_LEN(p[i])) << bb->shift));
    }
    if (unack && !len)
      bb->unacked_exist = 0;
  } while (read_seqretry(&bb->lock, seq));
  return static_cast<ssize_t>(len);
}

ssize_t badblocks_store(badblocks *bb, const char *page, size_t len, int unack) {
  unsigned long long sector;
  int length;
  char newline;
  switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
    case 3:
      if (newline != '\n')
        return -EINVAL;
      [[fallthrough]];
    case 2:
      if (length <= 0)
        return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  if (badblocks_set(bb, sector, length, !unack))
    return -ENOSPC;
  return static_cast<ssize_t>(len);
}

int badblocks_init(badblocks *bb, int enable) { return __badblocks_init(nullptr, bb, enable); }

int devm_init_badblocks(device *dev, badblocks *bb) {
  if (!bb)
    return -EINVAL;
  return __badblocks_init(dev, bb, 1);
}

void badblocks_exit(badblocks *bb) {
  if (!bb)
    return;
  if (bb->dev)
    devm_kfree(bb->dev, bb->page);
  else
    kfree(bb->page);
  bb->page = nullptr;
}

}  // namespace zavik
