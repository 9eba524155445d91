// The architecture step of start-up: the command line from the boot loader
// and the build, the memory map and the boot-memory layout derived from it,
// and the initial RAM disk checks.
#include <zavik/cpu.h>
#include <zavik/cpumask.h>
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/fw/fw.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <zavik/mount_root.h>
#include <zavik/kdev_t.h>
#include <zavik/bootmem.h>
#include <zavik/init.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;

namespace {

char arch_cmdline[COMMAND_LINE_SIZE] __initdata;
const char build_cmdline[] __initconst = "rootfstype=squashfs noinitrd";

// Low memory ends where the 512 MiB kernel segments stop mapping RAM directly;
// only the first 256 MiB are used here.
constexpr unsigned long HIGHMEM_START = 0x10000000;
// Bytes of page descriptor per page frame, for the report of untracked frames.
constexpr unsigned long PAGE_DESCRIPTOR_SIZE = 32;

constexpr unsigned long pfn_up(u64 addr) { return static_cast<unsigned long>((addr + PAGE_SIZE - 1) >> PAGE_SHIFT); }
constexpr unsigned long pfn_down(u64 addr) { return static_cast<unsigned long>(addr >> PAGE_SHIFT); }
constexpr u64 pfn_phys(unsigned long pfn) { return static_cast<u64>(pfn) << PAGE_SHIFT; }
constexpr phys_addr_t cphysaddr(unsigned long addr) { return addr & 0x1fffffff; }

// The fixed value detect_memory_region looks for where memory repeats.
void *detect_magic __initdata = reinterpret_cast<void *>(&detect_memory_region);

// The end of the highest RAM region of the memory map.
u64 ram_end() {
  u64 end = 0;
  for (int i = 0; i < phys_mem_map.nr_map; i++)
    if (phys_mem_map.map[i].type == BOOT_MEM_RAM)
      end = max(end, static_cast<u64>(phys_mem_map.map[i].addr) + phys_mem_map.map[i].size);
  return end;
}

// Checks the initial RAM disk region and moves it into kseg0; returns the
// frame after its end, 0 when there is none.
__init unsigned long init_initrd() {
  if (!initrd_region.start || initrd_region.end <= initrd_region.start)
    goto disable;
  if (initrd_region.start & ~PAGE_MASK) {
    pr_err("initrd start must be page aligned\n");
    goto disable;
  }
  if (initrd_region.start < PAGE_OFFSET) {
    pr_err("initrd start < PAGE_OFFSET\n");
    goto disable;
  }
  // The region must end within RAM: one that runs past it (or past the top of
  // the physical window, where it would wrap to low memory in kseg0) would put
  // the disk, and the boot-memory bitmap placed after it, beyond memory.
  if (static_cast<u64>(cphysaddr(initrd_region.start)) + (initrd_region.end - initrd_region.start) > ram_end()) {
    pr_err("initrd extends beyond end of memory\n");
    goto disable;
  }

  initrd_region.start = PAGE_OFFSET + cphysaddr(initrd_region.start);
  initrd_region.end = PAGE_OFFSET + cphysaddr(initrd_region.end);
  root_device_number = MKDEV(1, 0);  // the first RAM disk
  return pfn_up(cphysaddr(initrd_region.end));

disable:
  initrd_region.start = 0;
  initrd_region.end = 0;
  return 0;
}

__init void finalize_initrd() {
  unsigned long size = initrd_region.end - initrd_region.start;

  if (size == 0) {
    pr_info("Initrd not found or empty");
    goto disable;
  }
  if (cphysaddr(initrd_region.end) > pfn_phys(max_low_pfn)) {
    pr_err("Initrd extends beyond end of memory");
    goto disable;
  }
  reserve_bootmem(cphysaddr(initrd_region.start), size, BOOTMEM_DEFAULT);
  initrd_region.below_start_ok = true;
  pr_info("Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_region.start, size);
  return;

disable:
  pr_cont(" - disabling initrd\n");
  initrd_region.start = 0;
  initrd_region.end = 0;
}

// Finds the low-memory bounds and a place for the boot-memory bitmap.
__init void bootmem_init() {
  unsigned long reserved_end = pfn_up(__pa(_end));
  unsigned long mapstart = ~0ul;
  phys_addr_t ramstart = ~0u;
  unsigned long initrd_end_pfn = init_initrd();

  min_low_pfn = ~0ul;
  max_low_pfn = 0;

  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM)
      continue;

    unsigned long start = pfn_up(e.addr);
    unsigned long end = pfn_down(static_cast<u64>(e.addr) + e.size);
    ramstart = min(ramstart, e.addr);

    // Memory at or above 256 MiB is not low memory.
    if (start >= pfn_down(HIGHMEM_START))
      continue;
    if (end > pfn_down(HIGHMEM_START))
      end = pfn_down(HIGHMEM_START);

    max_low_pfn = max(max_low_pfn, end);
    min_low_pfn = min(min_low_pfn, start);

    // Regions that end below the kernel or the initrd cannot hold the bitmap.
    if (end <= reserved_end)
      continue;
    if (initrd_end_pfn && end <= initrd_end_pfn)
      continue;
    mapstart = min(mapstart, max(reserved_end, start));
  }

  if (ramstart != ~0u && ramstart > 0)
    add_memory_region(0, ramstart, BOOT_MEM_RESERVED);

  if (min_low_pfn >= max_low_pfn)
    panic("Incorrect memory mapping !!!");

  if (min_low_pfn > 0)
    pr_info("Wasting %lu bytes for tracking %lu unused pages\n", min_low_pfn * PAGE_DESCRIPTOR_SIZE,
            min_low_pfn);
  min_low_pfn = 0;
  max_pfn = max_low_pfn;

  if (initrd_end_pfn)
    mapstart = max(mapstart, initrd_end_pfn);

  // One bit per frame, rounded to whole words.
  unsigned long bootmap_size = ((max_low_pfn + 7) / 8 + 3) & ~3ul;

  bool bootmap_valid = memory_region_available(static_cast<phys_addr_t>(pfn_phys(mapstart)),
                                               bootmap_size);
  for (int i = 0; i < phys_mem_map.nr_map && !bootmap_valid; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    if (e.type != BOOT_MEM_RESERVED)
      continue;
    u64 candidate = (static_cast<u64>(e.addr) + e.size + PAGE_SIZE - 1) & PAGE_MASK;
    if (pfn_down(candidate) < mapstart)
      continue;
    bootmap_valid = memory_region_available(static_cast<phys_addr_t>(candidate), bootmap_size);
    if (bootmap_valid)
      mapstart = pfn_down(candidate);
  }
  if (!bootmap_valid)
    panic("No memory area to place a bootmap bitmap");

  if (init_bootmem_node(NODE_DATA(0), mapstart, min_low_pfn, max_low_pfn) != bootmap_size)
    panic("Unexpected memory size required for bootmap");

  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    unsigned long start = max(pfn_up(e.addr), min_low_pfn);
    unsigned long end = min(pfn_down(static_cast<u64>(e.addr) + e.size), max_low_pfn);
    if (start < end)
      memblock_add_node(static_cast<phys_addr_t>(pfn_phys(start)), static_cast<phys_addr_t>(pfn_phys(end - start)),
                        0);
  }

  // The RAM above the kernel becomes free; what lies below it stays reserved.
  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    unsigned long start = pfn_up(e.addr);
    unsigned long end = pfn_down(static_cast<u64>(e.addr) + e.size);
    if (e.type == BOOT_MEM_INIT_RAM)
      continue;
    if (e.type != BOOT_MEM_RAM) {
      if (start > min_low_pfn && end < max_low_pfn)
        reserve_bootmem(e.addr, e.size, BOOTMEM_DEFAULT);
      continue;
    }
    start = max(start, reserved_end);
    end = min(end, max_low_pfn);
    if (start < end)
      free_bootmem(static_cast<unsigned long>(pfn_phys(start)), static_cast<unsigned long>(pfn_phys(end - start)));
  }
  reserve_bootmem(static_cast<unsigned long>(pfn_phys(mapstart)), bootmap_size, BOOTMEM_DEFAULT);

  finalize_initrd();
}

}  // namespace

// Memory repeats at its real size: look for the marker that many bytes further on.
__init void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max) {
  const volatile u8 *dm = reinterpret_cast<const volatile u8 *>(&detect_magic);
  const u32 magic = *reinterpret_cast<const volatile u32 *>(dm);
  phys_addr_t size;

  for (size = sz_min; size < sz_max; size <<= 1)
    if (*reinterpret_cast<const volatile u32 *>(dm + size) == magic)
      break;
  add_memory_region(start, size, BOOT_MEM_RAM);
}

// The kernel image and every memory-map region below 256 MiB in the I/O
// memory tree; the image's two ranges attach to the region holding them.
resource code_resource = {0, 0, "Kernel code", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};
resource data_resource = {0, 0, "Kernel data", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};

__init void resource_init() {
  constexpr u64 limit = 256u << 20;
  code_resource.start = __pa(_text);
  code_resource.end = __pa(_etext) - 1;
  data_resource.start = __pa(_etext);
  data_resource.end = __pa(_edata) - 1;
  for (int i = 0; i < phys_mem_map.nr_map; i++) {
    const boot_mem_map_entry &e = phys_mem_map.map[i];
    if (e.addr >= limit)
      continue;
    auto *res = static_cast<resource *>(__alloc_bootmem(sizeof(resource), 4, 0));
    res->start = e.addr;
    res->end = static_cast<resource_size_t>(min<u64>(static_cast<u64>(e.addr) + e.size, limit) - 1);
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    switch (e.type) {
      case BOOT_MEM_RAM:
      case BOOT_MEM_INIT_RAM:
      case BOOT_MEM_ROM_DATA:
        res->name = "System RAM";
        res->flags |= IORESOURCE_SYSRAM;
        break;
      default:
        res->name = "reserved";
        break;
    }
    request_resource(&iomem_resource, res);
    request_resource(res, &code_resource);
    request_resource(res, &data_resource);
  }
}

__init void setup_arch(char **cmdline_p) {
  cpu_probe();
  prom_init();
  setup_early_printk();
  cpu_report();
  plat_mem_setup();

  // The image itself: code and data as RAM, the init region as RAM usable after init.
  phys_addr_t text = static_cast<phys_addr_t>(__pa(_text)) & PAGE_MASK;
  phys_addr_t init_start = static_cast<phys_addr_t>(pfn_up(__pa(__init_begin)) << PAGE_SHIFT);
  phys_addr_t init_end = static_cast<phys_addr_t>(pfn_down(__pa(__init_end)) << PAGE_SHIFT);
  arch_mem_addpart(text, init_start, BOOT_MEM_RAM);
  arch_mem_addpart(init_start, init_end, BOOT_MEM_INIT_RAM);

  pr_info("Determined physical RAM map:\n");
  print_memory_map();

  if (fw_getcmdline()[0])
    strlcpy(boot_cmdline, fw_getcmdline(), COMMAND_LINE_SIZE);
  if (build_cmdline[0]) {
    if (boot_cmdline[0])
      strlcat(boot_cmdline, " ", COMMAND_LINE_SIZE);
    strlcat(boot_cmdline, build_cmdline, COMMAND_LINE_SIZE);
  }
  strlcpy(arch_cmdline, boot_cmdline, COMMAND_LINE_SIZE);
  *cmdline_p = arch_cmdline;

  parse_early_param();

  if (user_mem_map) {
    pr_info("User-defined physical RAM map:\n");
    print_memory_map();
  }

  bootmem_init();
  // Ranges reserved in the memory blocks (the crash log) stay out of boot memory.
  memblock.bottom_up = true;
  for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
    const memblock_region &r = memblock.reserved.regions[i];
    if (r.size)
      reserve_bootmem(r.base, r.size, BOOTMEM_DEFAULT);
  }
  resource_init();
  cpu_cache_init();
  paging_init();
}

// The processor as a device; it cannot be taken offline. (debugfs_mips is
// in debugfs.cpp.)
static cpu cpu_devices[NR_CPUS];

static int __init topology_init() {
  for (unsigned i = 0; i < NR_CPUS; i++) {
    if (!cpumask_test_cpu(i, cpu_present_mask))
      continue;
    cpu_devices[i].hotpluggable = i != 0;
    int ret = register_cpu(&cpu_devices[i], static_cast<int>(i));
    if (ret)
      printk(KERN_WARNING "topology_init: register_cpu %d failed (%d)\n", i, ret);
  }
  return 0;
}
subsys_initcall(topology_init);

}  // namespace zavik
