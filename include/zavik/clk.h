// Clocks as consumers (drivers) see them: a clk handle per user, looked up by
// device and connection name, through which the clock is prepared (may
// sleep), enabled (any context), and its rate, parent and phase read or
// changed. Every call accepts a NULL handle, which stands for a clock the
// platform does not have, and then succeeds without effect.
//
// Rates are in Hz and accuracies in parts per billion; both are 32-bit
// quantities on every build (larger values are cut to 32 bits).
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct clk;
struct device;
struct fwnode_handle;
struct notifier_block;

// ---- Lookup -------------------------------------------------------------------

// A new handle for (dev, con_id), NULL for an entry without a clock, or an
// error pointer (-ENOENT when no entry matches). May sleep.
[[nodiscard]] clk *clk_get(device *dev, const char *con_id);
// The same by device name.
[[nodiscard]] clk *clk_get_sys(const char *dev_id, const char *con_id);
// Releases a handle from clk_get; NULL is ignored, an error pointer warns once.
void clk_put(clk *clk);

// ---- Prepare and enable ---------------------------------------------------------

// Makes the clock (and its parents) ready to enable; may sleep. 0 or an error.
[[nodiscard]] int clk_prepare(clk *clk);
void clk_unprepare(clk *clk);
// Ungates a prepared clock; any context. -ESHUTDOWN (with a warning) when the
// clock was never prepared.
[[nodiscard]] int clk_enable(clk *clk);
void clk_disable(clk *clk);

// ---- Queries ----------------------------------------------------------------------

// The rate in Hz; 0 for NULL or for a clock whose parent is not registered yet.
unsigned long clk_get_rate(clk *clk);
unsigned long clk_get_accuracy(clk *clk);
// Degrees, or a negative error from the provider.
int clk_get_phase(clk *clk);
// The parent's registration handle (not a new reference), or NULL.
clk *clk_get_parent(clk *clk);
// The name the clock was registered under; NULL for NULL.
const char *__clk_get_name(const clk *clk);
// True when parent is the current parent or one of the clock's possible
// parents; true when either is NULL.
bool clk_has_parent(clk *c, clk *parent);
// True for the same handle, or for two valid handles on the same clock.
bool clk_is_match(const clk *p, const clk *q);

// ---- Changes (may sleep) -------------------------------------------------------------

// The rate the clock would give for rate, or a negative error.
long clk_round_rate(clk *clk, unsigned long rate);
// 0, -EINVAL when no rate can be computed, -EBUSY when gated or vetoed.
[[nodiscard]] int clk_set_rate(clk *clk, unsigned long rate);
// This handle's allowed range; the clock is set to its requested rate again.
[[nodiscard]] int clk_set_rate_range(clk *clk, unsigned long min, unsigned long max);
[[nodiscard]] int clk_set_min_rate(clk *clk, unsigned long rate);
[[nodiscard]] int clk_set_max_rate(clk *clk, unsigned long rate);
// 0, a negative error, or a notifier's veto (a positive value with the stop bit).
[[nodiscard]] int clk_set_parent(clk *c, clk *parent);
// Degrees, taken modulo 360; -EINVAL when the clock cannot shift its phase.
[[nodiscard]] int clk_set_phase(clk *clk, int degrees);

// ---- Rate-change notifiers -----------------------------------------------------------

// Events; a callback result with NOTIFY_STOP_MASK on RATE_CHANGE_PREPARE vetoes.
inline constexpr unsigned long RATE_CHANGE_PREPARE = 0x1;
inline constexpr unsigned long RATE_CHANGE_DONE = 0x2;
inline constexpr unsigned long RATE_CHANGE_ABORTED = 0x4;

// What a callback receives with each event.
struct clk_rate_change_data {
  struct clk *clk;  // the handle the block was registered on
  unsigned long old_rate;
  unsigned long new_rate;
};

[[nodiscard]] int clk_notifier_register(clk *clk, notifier_block *nb);
// -ENOENT when the handle never had a block.
int clk_notifier_unregister(clk *clk, notifier_block *nb);

// ---- Bulk operations -------------------------------------------------------------------

struct clk_bulk_entry {
  const char *id;  // connection name
  struct clk *clk;        // filled by clk_bulk_get
};

// Each operation either completes for the whole array or undoes its partial work.
[[nodiscard]] int clk_bulk_get(device *dev, int num_clks, clk_bulk_entry *clks);
void clk_bulk_put(int num_clks, clk_bulk_entry *clks);
[[nodiscard]] int clk_bulk_prepare(int num_clks, const clk_bulk_entry *clks);
void clk_bulk_unprepare(int num_clks, const clk_bulk_entry *clks);
[[nodiscard]] int clk_bulk_enable(int num_clks, const clk_bulk_entry *clks);
void clk_bulk_disable(int num_clks, const clk_bulk_entry *clks);

// ---- Managed forms: released when the device's driver detaches ---------------------------

[[nodiscard]] clk *devm_clk_get(device *dev, const char *con_id);
void devm_clk_put(device *dev, clk *clk);
[[nodiscard]] int devm_clk_bulk_get(device *dev, int num_clks, clk_bulk_entry *clks);
// No device descriptions exist here: always the encoded -ENOENT.
[[nodiscard]] clk *devm_get_clk_from_child(device *dev, fwnode_handle *np, const char *con_id);

// ---- Provider calls the SoC code uses ---------------------------------------------------

// A clock of fixed rate; returns its registration handle or an error pointer.
[[nodiscard]] clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, unsigned long fixed_rate);
// A clock of rate parent x mult / div; returns it or an error pointer.
[[nodiscard]] clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                             unsigned long flags, unsigned int mult, unsigned int div);
// Adds a lookup entry (con_id, dev_id) for clk; 0 or a negative error. An
// error pointer passed as clk is returned as its error.
[[nodiscard]] int clk_register_clkdev(clk *clk, const char *con_id, const char *dev_id);
// Adds the lookup name (alias, alias_dev_name) for the clock found by (dev, con_id).
[[nodiscard]] int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id,
                                device *dev);

}  // namespace zavik
