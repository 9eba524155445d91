// The SoC Ethernet MAC's arithmetic that depends on no hardware: how a
// transmit frame is cut into descriptors, which MDIO clock divider is chosen,
// and how ring sizes are rounded. Shared by the driver and its host tests.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Segment lengths for a frame of len bytes on a ring whose descriptors carry
// at most split bytes (0: one descriptor). A segment is never followed by a
// remainder of 4 bytes or fewer, which the MAC cannot send. Returns the
// number of segments written to seg (at most max). Inline: the transmit of
// every frame longer than split cuts it.
inline unsigned ag71xx_split(u32 len, u32 split, u32 *seg, unsigned max) {
  const u32 limit = split ? split : len;
  unsigned n = 0;
  while (len && n < max) {
    u32 cur = len;
    if (cur > limit) {
      cur = limit;
      // Leave more than four bytes for the next descriptor.
      if (len <= limit + 4)
        cur -= 4;
    }
    seg[n++] = cur;
    len -= cur;
  }
  return n;
}

// The same cut worked out without the walk, for a frame longer than split
// (split over 4): n descriptors of split bytes, except that the last
// carries last bytes and, when it would otherwise carry 4 bytes or fewer,
// the one before it gives it cut (4) of its own.
struct ag71xx_split_shape {
  u32 n, last, cut;
};
inline ag71xx_split_shape ag71xx_split_of(u32 len, u32 split) {
  const u32 n = (len + split - 1) / split;
  const u32 rest = len - (n - 1) * split;
  const u32 cut = rest <= 4 ? 4 : 0;
  return {n, rest + cut, cut};
}

// MDIO clock-divider tables by SoC family.
enum class ag71xx_mdio_family { ar71xx, ar7240, ar933x_ar934x };

// The first clock select whose divided clock is at most mdio_hz, or -1 when
// none of the family's table fits (or a clock is 0).
int ag71xx_mdio_divider(ag71xx_mdio_family fam, unsigned long ref_hz, unsigned long mdio_hz);

// The clock select used when no divider fits.
int ag71xx_mdio_default_select(bool ar7240, bool via_switch, bool ar934x);

// The smallest order whose ring (2^order descriptors) holds count.
u16 ag71xx_ring_order(u32 count);

// The ring sizes the ethtool operations show and take: frames on a split ring
// are four descriptors each.
struct ag71xx_ring_sizes {
  u32 rx_pending, tx_pending;
};
ag71xx_ring_sizes ag71xx_ring_get(u16 rx_order, u16 tx_order, bool split);
// -EINVAL for zero or mini/jumbo counts; else the new orders.
int ag71xx_ring_set(u32 rx, u32 tx, u32 mini, u32 jumbo, bool split, u16 *rx_order, u16 *tx_order);

// The transmit queue's thresholds in descriptors in flight: stop at `stop`
// or more, wake below `wake`. A ring smaller than its reserve (two frames)
// stops after every frame and still wakes once it has drained.
struct ag71xx_tx_thresholds {
  u32 stop, wake;
};
ag71xx_tx_thresholds ag71xx_tx_thresholds_of(u32 ring_size, bool split);

}  // namespace zavik
