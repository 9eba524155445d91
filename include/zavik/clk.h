// Clocks: the consumer calls (look a clock up by name, read its rate, release
// it) and the provider calls that SoC code uses to register fixed clocks and
// their lookup names. A clock is named by a connection id and optionally the
// device it belongs to; NULL device means a system-wide clock.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct clk;
struct device;

// The clock for (dev, con_id), or an error pointer (-ENOENT when none matches).
[[nodiscard]] clk *clk_get(device *dev, const char *con_id);
// Releases a reference from clk_get; NULL and error pointers are ignored.
void clk_put(clk *clk);
// The clock's rate in Hz; 0 for a NULL clock.
unsigned long clk_get_rate(clk *clk);
const char *__clk_get_name(const clk *clk);

// A clock of fixed rate; returns it or an error pointer.
[[nodiscard]] clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, unsigned long fixed_rate);
// A clock of rate parent x mult / div; returns it or an error pointer.
[[nodiscard]] clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                             unsigned long flags, unsigned int mult, unsigned int div);
// Adds a lookup entry (con_id, dev_id) for clk; 0 or a negative error.
[[nodiscard]] int clk_register_clkdev(clk *clk, const char *con_id, const char *dev_id);
// Adds the lookup name (alias, alias_dev_name) for the clock found by (dev, con_id).
[[nodiscard]] int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id,
                                device *dev);

}  // namespace zavik
