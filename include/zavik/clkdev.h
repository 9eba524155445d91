// The clock lookup table: entries that map a (device name, connection name)
// pair to a registered clock. Consumers reach it through clk_get; providers
// publish their clocks here. Entries hold no reference on a clock.
#pragma once

#include <stdarg.h>

#include <zavik/compiler.h>
#include <zavik/list.h>

namespace zavik {

struct clk;
struct clk_hw;

struct clk_lookup {
  list_head node;      // position in the table, oldest first
  const char *dev_id;  // device the entry answers for, or NULL (any device)
  const char *con_id;  // connection name, or NULL (any connection)
  struct clk *clk;            // read by clkdev_add and clkdev_add_table to fill clk_hw
  struct clk_hw *clk_hw;      // the clock the entry resolves to
};

// Appends the caller's entry, filling clk_hw from clk when it is NULL.
void clkdev_add(clk_lookup *cl);
// Appends count entries in array order, each clk_hw set from its clk.
void clkdev_add_table(clk_lookup *cl, size_t num);
// A new entry with its own name storage (at most 19 characters of device
// name and 15 of connection name), not yet added; NULL without memory.
// dev_fmt is a printf format (or NULL for no device name).
[[nodiscard]] clk_lookup *clkdev_alloc(clk *clk, const char *con_id, const char *dev_fmt, ...) __printf(3, 4);
[[nodiscard]] clk_lookup *clkdev_hw_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
    __printf(3, 4);
[[nodiscard]] clk_lookup *vclkdev_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap)
    __printf(3, 0);
// Allocates and appends; the entry or NULL.
clk_lookup *clkdev_create(clk *clk, const char *con_id, const char *dev_fmt, ...) __printf(3, 4);
// 0, -ENOMEM, or the error of an error pointer passed as hw.
[[nodiscard]] int clk_hw_register_clkdev(clk_hw *hw, const char *con_id, const char *dev_id);
// Removes and frees an entry.
void clkdev_drop(clk_lookup *cl);

}  // namespace zavik
