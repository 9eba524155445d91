// The crash log: 16 KiB of RAM kept out of the allocators that an oops or a
// panic fills with the newest log records. RAM keeps its contents across a
// warm reset, so the next boot finds the text there, keeps a copy of it as
// the debugfs file "crashlog" and empties the area for its own crashes.
#include <zavik/crashlog.h>

#include <asm/page.h>
#include <zavik/bootmem.h>
#include <zavik/debugfs.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/kernel.h>
#include <zavik/kmsg_dump.h>
#include <zavik/memblock.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

namespace zavik {

debugfs_blob crashlog_blob;

namespace {

constexpr phys_addr_t CRASHLOG_LIMIT = 64u << 20;  // the area lies below 64 MiB
constexpr phys_addr_t CRASHLOG_OFFSET = 1u << 20;  // 1 MiB below the region's end

phys_addr_t crashlog_addr;
crashlog_area *crashlog_buf;
bool first_dump = true;

void crashlog_do_dump(kmsg_dump_client *client, kmsg_dump_reason reason);

kmsg_dump_client crashlog_client = {
    .list = {nullptr, nullptr},
    .dump = crashlog_do_dump,
    .reason_limit = KMSG_DUMP_OOPS,
    .active = 0,
    .registered = 0,
    .cur_idx = 0,
    .next_idx = 0,
    .cur_seq = 0,
    .next_seq = 0,
};

// Places the area in [start, end) unless one is placed already. Memory blocks
// are added before boot memory exists: their reservation is carried into it
// by start-up; later the boot-memory allocator is asked directly.
__init void crashlog_place(phys_addr_t start, phys_addr_t end, bool memblock_stage) {
  if (crashlog_addr || start > CRASHLOG_LIMIT)
    return;
  if (end > CRASHLOG_LIMIT)
    end = CRASHLOG_LIMIT;
  phys_addr_t addr = end > CRASHLOG_OFFSET ? end - CRASHLOG_OFFSET : start;
  const int err = memblock_stage ? memblock_reserve(addr, CRASHLOG_SIZE)
                                 : reserve_bootmem(addr, CRASHLOG_SIZE, BOOTMEM_EXCLUSIVE);
  if (err < 0) {
    printk("Crashlog failed to allocate RAM at address 0x%lx\n", static_cast<unsigned long>(addr));
    return;
  }
  crashlog_addr = addr;
}

void crashlog_do_dump(kmsg_dump_client *client, kmsg_dump_reason) {
  if (!crashlog_buf)
    return;
  if (!first_dump)
    crashlog_printf("\n===================================\n");

  timespec64 ts;
  ktime_get_real_ts64(&ts);
  crashlog_printf("Time: %lu.%lu\n", static_cast<unsigned long>(ts.tv_sec),
                  static_cast<unsigned long>(ts.tv_nsec / 1000));

  if (first_dump) {
    // Name, core start and core size of each loaded module, so that module
    // addresses in the kept trace can be decoded. No lock: the dump may run
    // in any context, and an oops may hold the module mutex.
    crashlog_printf("Modules:");
    module *mod;
    list_for_each_entry(mod, &modules, list) {
      if (mod->state == MODULE_STATE_UNFORMED)
        continue;
      crashlog_printf("\t%s@%p+%x", mod->name, mod->core_layout.base, mod->core_layout.size);
    }
    crashlog_printf("\n");
    first_dump = false;
  }

  u32 len = crashlog_buf->len;
  size_t got = 0;
  kmsg_dump_get_buffer(client, true, crashlog_buf->data + len, CRASHLOG_TEXT_SIZE - len, &got);
  crashlog_buf->len = len + static_cast<u32>(got);
}

}  // namespace

__init void crashlog_init_memblock(phys_addr_t base, phys_addr_t size) {
  crashlog_place(base, base + size, true);
}

__init void crashlog_init_bootmem(bootmem_data *bdata) {
  crashlog_place(static_cast<phys_addr_t>(bdata->node_min_pfn) << PAGE_SHIFT,
                 static_cast<phys_addr_t>(bdata->node_low_pfn) << PAGE_SHIFT, false);
}

void crashlog_printf(const char *fmt, ...) {
  if (!crashlog_buf)
    return;
  u32 len = crashlog_buf->len;
  if (len >= CRASHLOG_TEXT_SIZE)
    return;
  // The count of what was stored; the formatter's NUL stays inside the area.
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(crashlog_buf->data + len, CRASHLOG_TEXT_SIZE - len, fmt, args);
  va_end(args);
  crashlog_buf->len = len + static_cast<u32>(n);
}

int crashlog_init_fs() {
  if (!crashlog_addr) {
    printk("No memory allocated for crashlog\n");
    return -ENOMEM;
  }
  printk("Crashlog allocated RAM at address 0x%lx\n", static_cast<unsigned long>(crashlog_addr));
  // Uncached, so what a dump writes is in RAM when the board resets.
  crashlog_buf = static_cast<crashlog_area *>(ioremap(crashlog_addr, CRASHLOG_SIZE));
  if (!crashlog_buf)
    return -ENOMEM;

  const u32 len = crashlog_buf->len;
  if (crashlog_buf->magic == CRASHLOG_MAGIC && len >= 1 && len <= CRASHLOG_TEXT_SIZE) {
    void *copy = kmemdup(crashlog_buf->data, len, GFP_KERNEL);
    if (copy) {
      crashlog_blob.data = copy;
      crashlog_blob.size = len;
      debugfs_create_blob("crashlog", 0700, nullptr, &crashlog_blob);
    }
  }

  crashlog_buf->magic = CRASHLOG_MAGIC;
  crashlog_buf->len = 0;
  crashlog_client.reason_limit = KMSG_DUMP_OOPS;
  kmsg_dump_register(&crashlog_client);
  return 0;
}
device_initcall(crashlog_init_fs);

}  // namespace zavik
