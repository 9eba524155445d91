// Board code's description of which GPIO lines serve which function of a
// device: lookup tables searched by the consumer's device name.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned long GPIO_LOOKUP_ACTIVE_LOW = 1;
inline constexpr unsigned long GPIO_LOOKUP_OPEN_DRAIN = 2;
inline constexpr unsigned long GPIO_LOOKUP_OPEN_SOURCE = 4;
inline constexpr unsigned long GPIO_LOOKUP_SLEEP_MAY_LOSE_VALUE = 8;

struct gpiod_lookup {
  const char *chip_label;  // empty ends the table
  u16 chip_hwnum;
  const char *con_id;  // the function, or empty for any
  unsigned int idx;
  unsigned long flags;  // GPIO_LOOKUP_*
};

struct gpiod_lookup_table {
  list_head list;
  const char *dev_id;  // empty: requests made without a device
  gpiod_lookup *table;
};

// Tables stay owned by board code and must stay alive while registered.
void gpiod_add_lookup_table(gpiod_lookup_table *table);
void gpiod_add_lookup_tables(gpiod_lookup_table **tables, size_t n);
void gpiod_remove_lookup_table(gpiod_lookup_table *table);

}  // namespace zavik
