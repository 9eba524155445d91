// The memory summary of allocation failures, the OOM killer and SysRq m:
// the free-area report, then RAM, high-memory and reserved frame counts.
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/vmstat.h>

namespace zavik {

void show_mem(unsigned int filter, const unsigned long *nodemask) {
  printk("Mem-Info:\n");
  show_free_areas(filter, const_cast<unsigned long *>(nodemask));
  unsigned long total = 0, reserved = 0;
  for_each_populated_zone(z) {
    total += z->present_pages;
    reserved += z->present_pages - z->managed_pages;
  }
  printk("%lu pages RAM\n", total);
  printk("%lu pages HighMem/MovableOnly\n", 0ul);
  printk("%lu pages reserved\n", reserved);
}

}  // namespace zavik
