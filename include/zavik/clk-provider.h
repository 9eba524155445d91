// Clocks as providers see them: a clk_hw embedded first in each clock type's
// record, the clk_ops table the framework calls through (always under its
// own locks), the registration calls, and the basic clock types (fixed rate,
// fixed factor, gate, divider, multiplexer, multiplier, fractional divider).
//
// Operations are called with the prepare lock held (they may sleep), except
// enable, disable and is_enabled, which run with interrupts masked under the
// enable lock and must not call the consumer enable or disable operations.
#pragma once

#include <zavik/clk.h>
#include <zavik/compiler.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace zavik {

struct clk_core;
struct clk_hw;
struct dentry;
struct file_operations;
struct module;

// ---- Framework flags ---------------------------------------------------------

inline constexpr u32 CLK_RATE_CHANGE_GATED = 0x001;    // no rate change while prepared
inline constexpr u32 CLK_PARENT_CHANGE_GATED = 0x002;  // no parent change while prepared
inline constexpr u32 CLK_RATE_FROM_PARENT = 0x004;     // rate requests go on to the parent
inline constexpr u32 CLK_KEEP_UNUSED = 0x008;          // the unused-clock sweep leaves it alone
inline constexpr u32 CLK_BASIC_TYPE = 0x020;           // set by every basic clock type
inline constexpr u32 CLK_RATE_UNCACHED = 0x040;        // rate queries recompute the subtree
inline constexpr u32 CLK_KEEP_PARENT_ON_RATE = 0x080;  // rate requests never change the parent
inline constexpr u32 CLK_ACCURACY_UNCACHED = 0x100;    // accuracy queries recompute the subtree
inline constexpr u32 CLK_RECALC_AFTER_CHANGE = 0x200;  // rates recomputed once more after a change
inline constexpr u32 CLK_UNGATE_FOR_RATE = 0x400;      // prepared and enabled around its rate change
inline constexpr u32 CLK_CRITICAL = 0x800;             // always on from registration
inline constexpr u32 CLK_PARENTS_ON_FOR_OPS = 0x1000;  // parents on around parent/rate changes

// ---- Records ------------------------------------------------------------------

// A rate request as determine_rate operations and the rounding helpers see it.
struct clk_rate_query {
  u32 rate;              // in: the wish; out: what the clock will give
  u32 min_rate;          // bounds from the clock and its consumers
  u32 max_rate;
  u32 best_parent_rate;  // in: current parent's rate; out: the parent rate wanted
  clk_hw *best_parent_hw;  // in: current parent; out: the parent wanted (or NULL)
};

// The operations of a clock type; any slot may be empty (nullptr).
struct clk_ops {
  int (*prepare)(clk_hw *hw) = nullptr;
  void (*unprepare)(clk_hw *hw) = nullptr;
  int (*is_prepared)(clk_hw *hw) = nullptr;
  void (*unprepare_unused)(clk_hw *hw) = nullptr;
  int (*enable)(clk_hw *hw) = nullptr;
  void (*disable)(clk_hw *hw) = nullptr;
  int (*is_enabled)(clk_hw *hw) = nullptr;
  void (*disable_unused)(clk_hw *hw) = nullptr;
  u32 (*recalc_rate)(clk_hw *hw, u32 parent_rate) = nullptr;
  // The nearest rate the clock can make, or a negative error; may change
  // the parent rate it wants.
  long (*round_rate)(clk_hw *hw, u32 rate, u32 *parent_rate) = nullptr;
  int (*determine_rate)(clk_hw *hw, clk_rate_query *req) = nullptr;
  int (*set_parent)(clk_hw *hw, u8 index) = nullptr;
  u8 (*get_parent)(clk_hw *hw) = nullptr;
  int (*set_rate)(clk_hw *hw, u32 rate, u32 parent_rate) = nullptr;
  int (*set_rate_and_parent)(clk_hw *hw, u32 rate, u32 parent_rate, u8 index) = nullptr;
  u32 (*recalc_accuracy)(clk_hw *hw, u32 parent_accuracy) = nullptr;
  int (*get_phase)(clk_hw *hw) = nullptr;
  int (*set_phase)(clk_hw *hw, int degrees) = nullptr;
  void (*init)(clk_hw *hw) = nullptr;
  int (*debug_init)(clk_hw *hw, dentry *dentry) = nullptr;
};

// What registration reads once; it may live on the registering function's stack.
struct clk_init_record {
  const char *name;
  const clk_ops *ops;
  const char *const *parent_names;
  u8 num_parents;
  u32 flags;
};

// The provider's handle, embedded first in each clock type's record.
struct clk_hw {
  clk_core *core;               // set by registration
  struct clk *clk;                     // the registration handle
  const clk_init_record *init;  // read only during registration
};

// ---- Registration ----------------------------------------------------------------

// The device (or NULL) only supplies the owning module. Returns the
// registration handle or an error pointer (-ENOMEM, -EEXIST for a name in
// use, -EINVAL for an inconsistent operation table).
[[nodiscard]] clk *clk_register(device *dev, clk_hw *hw);
[[nodiscard]] int clk_hw_register(device *dev, clk_hw *hw);
void clk_unregister(clk *clk);
void clk_hw_unregister(clk_hw *hw);

// Managed registration: unregistered when the device's driver detaches.
[[nodiscard]] clk *devm_clk_register(device *dev, clk_hw *hw);
[[nodiscard]] int devm_clk_hw_register(device *dev, clk_hw *hw);
void devm_clk_unregister(device *dev, clk *clk);
void devm_clk_hw_unregister(device *dev, clk_hw *hw);

// ---- Accessors (no locking) ----------------------------------------------------------

const char *clk_hw_get_name(const clk_hw *hw);
clk_hw *__clk_get_hw(clk *clk);
unsigned int clk_hw_get_num_parents(const clk_hw *hw);
clk_hw *clk_hw_get_parent(const clk_hw *hw);
// Resolves and caches; NULL for an index out of range or a name not registered.
clk_hw *clk_hw_get_parent_by_index(const clk_hw *hw, unsigned int index);
// The cached rate; 0 while the clock's parent is not registered.
u32 clk_hw_get_rate(const clk_hw *hw);
unsigned long __clk_get_flags(clk *clk);
unsigned long clk_hw_get_flags(const clk_hw *hw);
bool clk_hw_is_prepared(const clk_hw *hw);
bool clk_hw_is_enabled(const clk_hw *hw);
bool __clk_is_enabled(clk *clk);
unsigned int __clk_get_enable_count(clk *clk);
// The provider's own limits on the clock's rate.
void clk_hw_set_rate_range(clk_hw *hw, u32 min_rate, u32 max_rate);
// The registered clock of that name (its registration handle), or NULL.
clk *__clk_lookup(const char *name);

// ---- Helpers for operations (called under the prepare lock) ------------------------------

// The rate hw would give, 0 on any error.
u32 clk_hw_round_rate(clk_hw *hw, u32 rate);
// Rounds req on hw; with no hw the rate becomes 0.
int __clk_determine_rate(clk_hw *hw, clk_rate_query *req);
// The parent choice of multiplexers: the fastest parent rate not above the
// wish, or (flags & CLK_MUX_NEAREST) the nearest one.
int clk_mux_determine_rate_flags(clk_hw *hw, clk_rate_query *req, unsigned long flags);
int __clk_mux_determine_rate(clk_hw *hw, clk_rate_query *req);
int __clk_mux_determine_rate_closest(clk_hw *hw, clk_rate_query *req);
// Moves hw under new_parent in the tree only (no hardware), then recomputes
// the subtree's accuracies and rates.
void clk_hw_reparent(clk_hw *hw, clk_hw *new_parent);

// A file in the clock's debug directory; NULL while the clock has none.
dentry *clk_debugfs_add_file(clk_hw *hw, const char *name, unsigned short mode, void *data,
                             const file_operations *fops);

// Boot option "clk_ignore_unused": unused clocks stay on after start-up.
int clk_ignore_unused_setup(char *str);

// ---- Fixed rate ------------------------------------------------------------------------

struct clk_fixed_rate {
  clk_hw hw;
  u32 fixed_rate;
  u32 fixed_accuracy;
};

extern const clk_ops clk_fixed_rate_ops;

[[nodiscard]] clk_hw *clk_hw_register_fixed_rate_with_accuracy(device *dev, const char *name,
                                                               const char *parent_name, unsigned long flags,
                                                               unsigned long fixed_rate,
                                                               unsigned long fixed_accuracy);
[[nodiscard]] clk_hw *clk_hw_register_fixed_rate(device *dev, const char *name, const char *parent_name,
                                                 unsigned long flags, unsigned long fixed_rate);
[[nodiscard]] clk *clk_register_fixed_rate_with_accuracy(device *dev, const char *name,
                                                         const char *parent_name, unsigned long flags,
                                                         unsigned long fixed_rate, unsigned long fixed_accuracy);
void clk_unregister_fixed_rate(clk *clk);
void clk_hw_unregister_fixed_rate(clk_hw *hw);

// ---- Fixed factor ------------------------------------------------------------------------

struct clk_fixed_factor {
  clk_hw hw;
  u32 mult;  // neither may be 0
  u32 div;
};

extern const clk_ops clk_fixed_factor_ops;

[[nodiscard]] clk_hw *clk_hw_register_fixed_factor(device *dev, const char *name, const char *parent_name,
                                                   unsigned long flags, unsigned int mult, unsigned int div);
void clk_unregister_fixed_factor(clk *clk);
void clk_hw_unregister_fixed_factor(clk_hw *hw);

// ---- Gate ----------------------------------------------------------------------------------

struct clk_gate {
  clk_hw hw;
  void __iomem *reg;
  u8 bit_idx;
  u8 gate_flags;
  spinlock_t *lock;  // shared with other users of the register, or NULL
};

inline constexpr u8 CLK_GATE_BIT_DISABLES = 0x01;     // a set bit gates the clock
inline constexpr u8 CLK_GATE_WRITE_MASK_HIGH = 0x02;  // upper 16 bits enable writes of the lower 16

extern const clk_ops clk_gate_ops;

[[nodiscard]] clk_hw *clk_hw_register_gate(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, void __iomem *reg, u8 bit_idx,
                                           u8 clk_gate_flags, spinlock_t *lock);
[[nodiscard]] clk *clk_register_gate(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
                                     spinlock_t *lock);
void clk_unregister_gate(clk *clk);
void clk_hw_unregister_gate(clk_hw *hw);

// ---- Divider ------------------------------------------------------------------------------

struct clk_divider_table_entry {
  u32 value;
  u32 divisor;  // 0 ends a table
};

struct clk_divider {
  clk_hw hw;
  void __iomem *reg;
  u8 shift;
  u8 width;
  u8 divider_flags;
  const clk_divider_table_entry *table;
  spinlock_t *lock;
};

inline constexpr u8 CLK_DIVIDER_VALUE_IS_DIVISOR = 0x01;
inline constexpr u8 CLK_DIVIDER_LOG2 = 0x02;
inline constexpr u8 CLK_DIVIDER_ALLOW_ZERO = 0x04;
inline constexpr u8 CLK_DIVIDER_WRITE_MASK_HIGH = 0x08;
inline constexpr u8 CLK_DIVIDER_NEAREST = 0x10;
inline constexpr u8 CLK_DIVIDER_FIXED = 0x20;
inline constexpr u8 CLK_DIVIDER_ZERO_IS_MAX = 0x40;

extern const clk_ops clk_divider_ops;
extern const clk_ops clk_divider_ro_ops;

// The rate for a field value.
u32 divider_recalc_rate(clk_hw *hw, u32 parent_rate, unsigned int val, const clk_divider_table_entry *table,
                        unsigned long flags, unsigned long width);
// The rate the divider would give for rate; may store a new parent rate.
long divider_round_rate_parent(clk_hw *hw, clk_hw *parent, u32 rate, u32 *prate,
                               const clk_divider_table_entry *table, u8 width, unsigned long flags);
// The field value for rate, or -EINVAL.
int divider_get_val(u32 rate, u32 parent_rate, const clk_divider_table_entry *table, u8 width,
                    unsigned long flags);

[[nodiscard]] clk_hw *clk_hw_register_divider(device *dev, const char *name, const char *parent_name,
                                              unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                              u8 clk_divider_flags, spinlock_t *lock);
[[nodiscard]] clk_hw *clk_hw_register_divider_table(device *dev, const char *name, const char *parent_name,
                                                    unsigned long flags, void __iomem *reg, u8 shift,
                                                    u8 width, u8 clk_divider_flags,
                                                    const clk_divider_table_entry *table, spinlock_t *lock);
[[nodiscard]] clk *clk_register_divider(device *dev, const char *name, const char *parent_name,
                                        unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                        u8 clk_divider_flags, spinlock_t *lock);
[[nodiscard]] clk *clk_register_divider_table(device *dev, const char *name, const char *parent_name,
                                              unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                              u8 clk_divider_flags, const clk_divider_table_entry *table,
                                              spinlock_t *lock);
void clk_unregister_divider(clk *clk);
void clk_hw_unregister_divider(clk_hw *hw);

// ---- Multiplexer ------------------------------------------------------------------------------

struct clk_mux {
  clk_hw hw;
  void __iomem *reg;
  const u32 *table;  // field value per parent index, or NULL
  u32 mask;          // of the field, before shifting
  u8 shift;
  u8 mux_flags;
  spinlock_t *lock;
};

inline constexpr u8 CLK_MUX_VALUE_PLUS_ONE = 0x01;
inline constexpr u8 CLK_MUX_ONE_HOT = 0x02;
inline constexpr u8 CLK_MUX_WRITE_MASK_HIGH = 0x04;
inline constexpr u8 CLK_MUX_FIXED = 0x08;
inline constexpr u8 CLK_MUX_NEAREST = 0x10;

// What get_parent reports for a field value that names no parent.
inline constexpr u8 CLK_MUX_NO_PARENT = 234;

extern const clk_ops clk_mux_ops;
extern const clk_ops clk_mux_ro_ops;

[[nodiscard]] clk_hw *clk_hw_register_mux_table(device *dev, const char *name, const char *const *parent_names,
                                                u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                                                u32 mask, u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
[[nodiscard]] clk_hw *clk_hw_register_mux(device *dev, const char *name, const char *const *parent_names,
                                          u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                                          u8 width, u8 clk_mux_flags, spinlock_t *lock);
[[nodiscard]] clk *clk_register_mux_table(device *dev, const char *name, const char *const *parent_names,
                                          u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                                          u32 mask, u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
[[nodiscard]] clk *clk_register_mux(device *dev, const char *name, const char *const *parent_names,
                                    u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                    u8 clk_mux_flags, spinlock_t *lock);
void clk_unregister_mux(clk *clk);
void clk_hw_unregister_mux(clk_hw *hw);

// ---- Multiplier (no registration function: fill the record and use clk_hw_register) ----------

struct clk_multiplier {
  clk_hw hw;
  void __iomem *reg;
  u8 shift;
  u8 width;
  u8 multiplier_flags;
  spinlock_t *lock;
};

inline constexpr u8 CLK_MULTIPLIER_ZERO_PASSES = 0x01;  // field 0 passes the parent rate
inline constexpr u8 CLK_MULTIPLIER_NEAREST = 0x02;

extern const clk_ops clk_multiplier_ops;

// ---- Fractional divider: parent x m / n ---------------------------------------------------------

struct clk_fractional_divider {
  clk_hw hw;
  void __iomem *reg;
  u8 mshift;
  u8 mwidth;
  u32 mmask;
  u8 nshift;
  u8 nwidth;
  u32 nmask;
  u8 fd_flags;
  // Chooses m and n itself when set; may change the parent rate.
  void (*approximation)(clk_hw *hw, u32 rate, u32 *parent_rate, unsigned long *m, unsigned long *n);
  spinlock_t *lock;
};

extern const clk_ops clk_fractional_divider_ops;

[[nodiscard]] clk_hw *clk_hw_register_fractional_divider(device *dev, const char *name,
                                                         const char *parent_name, unsigned long flags,
                                                         void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift,
                                                         u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
[[nodiscard]] clk *clk_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                                   unsigned long flags, void __iomem *reg, u8 mshift,
                                                   u8 mwidth, u8 nshift, u8 nwidth, u8 clk_divider_flags,
                                                   spinlock_t *lock);
void clk_hw_unregister_fractional_divider(clk_hw *hw);

// ---- GPIO gate and mux: a clock switched by a GPIO line ---------------------------------------

struct gpio_desc;
struct clk_gpio {
  clk_hw hw;
  gpio_desc *gpiod;  // the controlling line
};

extern const clk_ops clk_gpio_gate_ops;
extern const clk_ops clk_gpio_mux_ops;

// The shared worker of both types; dev, when given, owns the record and the line.
[[nodiscard]] clk_hw *clk_register_gpio(device *dev, const char *name, const char *const *parent_names,
                                        u8 num_parents, unsigned gpio, bool active_low, unsigned long flags,
                                        const clk_ops *clk_gpio_ops);
[[nodiscard]] clk_hw *clk_hw_register_gpio_gate(device *dev, const char *name, const char *parent_name,
                                                unsigned gpio, bool active_low, unsigned long flags);
[[nodiscard]] clk *clk_register_gpio_gate(device *dev, const char *name, const char *parent_name, unsigned gpio,
                                          bool active_low, unsigned long flags);
// Exactly two parents; the line's logical value is the parent index.
[[nodiscard]] clk_hw *clk_hw_register_gpio_mux(device *dev, const char *name, const char *const *parent_names,
                                               u8 num_parents, unsigned gpio, bool active_low, unsigned long flags);
[[nodiscard]] clk *clk_register_gpio_mux(device *dev, const char *name, const char *const *parent_names,
                                         u8 num_parents, unsigned gpio, bool active_low, unsigned long flags);

}  // namespace zavik
