// The SoC Ethernet MAC's hardware-independent arithmetic (see ag71xx_calc.h).
#include "ag71xx_calc.h"

#include <zavik/errno.h>
#include <zavik/kernel.h>

namespace zavik {

namespace {

// Chooses MDIO divider indexes and converts between requested ring sizes, power-of-two orders and
// queue thresholds, without touching hardware or keeping state.
constexpr u8 DIV_AR71XX[] = {4, 4, 6, 8, 10, 14, 20, 28};
constexpr u8 DIV_AR7240[] = {2, 2, 4, 6, 8, 12, 18, 26, 32, 40, 48, 56, 62, 70, 78, 96};
constexpr u8 DIV_AR933X[] = {4, 4, 6, 8, 10, 14, 20, 28, 34, 42, 50, 58, 66, 74, 82, 98};

}  // namespace

// Returns the index of the first divider that brings ref_hz down to mdio_hz or less, or -1 if none
// does. On the AR71XX table, 100 MHz to 5 MHz needs 20, index 6.
int ag71xx_mdio_divider(ag71xx_mdio_family fam, unsigned long ref_hz, unsigned long mdio_hz) {
  if (!ref_hz || !mdio_hz)
    return -1;
  const u8 *table = DIV_AR71XX;
  unsigned n = ARRAY_SIZE(DIV_AR71XX);
  if (fam == ag71xx_mdio_family::ar933x_ar934x) {
    table = DIV_AR933X;
    n = ARRAY_SIZE(DIV_AR933X);
  } else if (fam == ag71xx_mdio_family::ar7240) {
    table = DIV_AR7240;
    n = ARRAY_SIZE(DIV_AR7240);
  }
  for (unsigned i = 0; i < n; i++)
    if (ref_hz / table[i] <= mdio_hz)
      return static_cast<int>(i);
  return -1;
}

// The ar7240 test comes first and overrides the other flags.
int ag71xx_mdio_default_select(bool ar7240, bool via_switch, bool ar934x) {
  if (ar7240)
    return 2;
  if (via_switch && !ar934x)
    return 4;
  if (ar934x && !via_switch)
    return 11;
  return 7;
}

// Rounds up: 129 gives 8, while 0 and 1 give 0.
u16 ag71xx_ring_order(u32 count) {
  u16 order = 0;
  while (order < 31 && (1u << order) < count)
    order++;
  return order;
}

ag71xx_ring_sizes ag71xx_ring_get(u16 rx_order, u16 tx_order, bool split) {
  u32 tx = 1u << tx_order;
  return {1u << rx_order, split ? tx / 4 : tx};
}

int ag71xx_ring_set(u32 rx, u32 tx, u32 mini, u32 jumbo, bool split, u16 *rx_order, u16 *tx_order) {
  if (mini || jumbo || !rx || !tx)
    return -EINVAL;
  // Capped before scaling, so the limit counts frames, not descriptors. A split request of 100
  // becomes 400 descriptors, order 9, which ag71xx_ring_get reports as 128.
  tx = min(tx, 128u);
  rx = min(rx, 256u);
  if (split)
    tx *= 4;
  *tx_order = ag71xx_ring_order(tx);
  *rx_order = ag71xx_ring_order(rx);
  return 0;
}

// A split ring of 512 yields 504 and 384.
ag71xx_tx_thresholds ag71xx_tx_thresholds_of(u32 ring_size, bool split) {
  const u32 ring_min = split ? 2 * 4 : 2;  // two frames of up to four descriptors
  const u32 wake = ring_size * 3 / 4;
  return {ring_size > ring_min ? ring_size - ring_min : 0, wake ? wake : 1};
}

}  // namespace zavik
