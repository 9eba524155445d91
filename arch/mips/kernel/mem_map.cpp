// The physical memory map (up to 32 regions of RAM, ROM data, reserved and
// init-only RAM), the options that rewrite it ("mem", "memmap") and those that
// place an initial RAM disk ("rd_start", "rd_size").
#include <asm/bootinfo.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

boot_mem_map phys_mem_map __initdata;
bool user_mem_map __initdata;
initrd_region_t initrd_region;

__init void add_memory_region(phys_addr_t start, phys_addr_t size, long type) {
  // A region that ends at the top of the address space keeps its last byte out.
  // An empty region at 0 stays empty instead of wrapping to the whole space.
  if (size && start + size == 0)
    size--;
  if (start + size < start) {
    pr_warn("Trying to add an invalid memory region, skipped\n");
    return;
  }

  phys_addr_t end = start + size;
  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    boot_mem_map_entry &e = phys_mem_map.map[i];
    if (e.type != type || end < e.addr || e.addr + e.size < start)
      continue;
    phys_addr_t top = max(e.addr + e.size, end);
    e.addr = min(e.addr, start);
    e.size = top - e.addr;
    return;
  }

  if (phys_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
    pr_err("Ooops! Too many entries in the memory map!\n");
    return;
  }
  phys_mem_map.map[phys_mem_map.nr_map++] = {start, size, type};
}

__init void arch_mem_addpart(phys_addr_t start, phys_addr_t end, long type) {
  if (end == start)
    return;
  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    if (start >= e.addr && start - e.addr < e.size)
      return;
  }
  add_memory_region(start, end - start, type);
}

__init int memory_region_available(phys_addr_t start, phys_addr_t size) {
  bool in_ram = false, free = true;
  u64 end = static_cast<u64>(start) + size;

  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    u64 e_end = static_cast<u64>(e.addr) + e.size;
    if (e.type == BOOT_MEM_RAM) {
      if (start >= e.addr && end <= e_end)
        in_ram = true;
    } else if (e.type == BOOT_MEM_RESERVED) {
      if (start < e_end && e.addr < end)
        free = false;
    }
  }
  return in_ram && free;
}

__init void print_memory_map() {
  constexpr int field = 8;
  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    pr_info(" memory: %0*llx @ %0*llx ", field, static_cast<unsigned long long>(e.size), field,
            static_cast<unsigned long long>(e.addr));
    switch (e.type) {
      case BOOT_MEM_RAM:
        pr_cont("(usable)\n");
        break;
      case BOOT_MEM_INIT_RAM:
        pr_cont("(usable after init)\n");
        break;
      case BOOT_MEM_ROM_DATA:
        pr_cont("(ROM data)\n");
        break;
      case BOOT_MEM_RESERVED:
        pr_cont("(reserved)\n");
        break;
      default:
        pr_cont("type %lu\n", static_cast<unsigned long>(e.type));
        break;
    }
  }
}

// "mem=size[@start]": the first use replaces the detected map.
__init int early_parse_mem(char *p) {
  if (!p)
    return -EINVAL;
  if (!user_mem_map) {
    phys_mem_map.nr_map = 0;
    user_mem_map = true;
  }
  phys_addr_t start = 0;
  phys_addr_t size = static_cast<phys_addr_t>(memparse(p, &p));
  if (*p == '@')
    start = static_cast<phys_addr_t>(memparse(p + 1, &p));
  add_memory_region(start, size, BOOT_MEM_RAM);
  return 0;
}

// "memmap=size@start" adds RAM, "memmap=size$start" a reserved range.
__init int early_parse_memmap(char *p) {
  if (!p)
    return -EINVAL;
  if (!strncmp(p, "exactmap", 8)) {
    pr_err("\"memmap=exactmap\" invalid on MIPS\n");
    return 0;
  }

  char *start_text = p;
  phys_addr_t size = static_cast<phys_addr_t>(memparse(p, &p));
  if (p == start_text)
    return -EINVAL;

  if (*p == '@') {
    phys_addr_t start = static_cast<phys_addr_t>(memparse(p + 1, &p));
    add_memory_region(start, size, BOOT_MEM_RAM);
  } else if (*p == '#') {
    pr_err("\"memmap=nn#ss\" (force ACPI data) invalid on MIPS\n");
    return -EINVAL;
  } else if (*p == '$') {
    phys_addr_t start = static_cast<phys_addr_t>(memparse(p + 1, &p));
    add_memory_region(start, size, BOOT_MEM_RESERVED);
  } else {
    pr_err("\"memmap\" invalid format!\n");
    return -EINVAL;
  }

  // The region stays added even when text follows the start address.
  if (*p != '\0')
    return -EINVAL;
  user_mem_map = true;
  return 0;
}

// The two initrd options may come in either order: the end becomes start + size.
__init int rd_start_early(char *p) {
  if (!p)
    return -EINVAL;
  unsigned long start = static_cast<unsigned long>(memparse(p, &p));
  initrd_region.start = start;
  initrd_region.end += start;
  return 0;
}

__init int rd_size_early(char *p) {
  if (!p)
    return -EINVAL;
  initrd_region.end += static_cast<unsigned long>(memparse(p, &p));
  return 0;
}

}  // namespace zavik
