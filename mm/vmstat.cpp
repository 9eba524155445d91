// Memory counters per zone, per node and in total, the /proc/vmstat table,
// the fragmentation index, the memory summary (show_free_areas), the page
// descriptor dump, the available-memory estimate, and the memory work queue.
#include <zavik/bug.h>
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rmap.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/swap.h>
#include <zavik/sys.h>
#include <zavik/vmstat.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include "internal.h"

namespace zavik {

// Keeps page counters in two copies, one in the zone or node and one in a global total, and turns
// them into text and estimates. The mod functions update both copies together; /proc/vmstat copies
// the totals into an array and prints it against a name table in the same order. The fragmentation
// code works from the free lists instead: it sums a zone into a contig_page_info and derives an
// index from that, for callers or for two debugfs files. The reports and the available-memory
// estimate read the same counters.
long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
long vm_node_stat[NR_VM_NODE_STAT_ITEMS];

// Position is the only link between a name and its value, so the order has to match the two
// counter enums, then the dirty threshold, then the background one. A counter added without a name
// at the same place would shift the labels after it.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    // Zone counters.
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_page_table_pages",
    "nr_kernel_stack", "nr_bounce", "nr_free_cma",
    // Node counters; the last one is not shown.
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
    "workingset_refault", "workingset_activate", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
    "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages",
    "nr_shmem_pmdmapped", "nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written", "",
    // Write-back thresholds.
    "nr_dirty_threshold", "nr_dirty_background_threshold",
};

// The additions have no protection of their own, so the caller must already have interrupts off.
// An interrupt changing the same counter in the middle of a += could have its update lost.
void __mod_zone_page_state(zone *z, zone_stat_item item, long delta) {
  z->vm_stat[item] += delta;
  vm_zone_stat[item] += delta;
}

void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta) {
  pgdat->vm_stat[item] += delta;
  vm_node_stat[item] += delta;
}

void mod_zone_page_state(zone *z, zone_stat_item item, long delta) {
  irq_save_guard guard;
  __mod_zone_page_state(z, item, delta);
}

void mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta) {
  irq_save_guard guard;
  __mod_node_page_state(pgdat, item, delta);
}

// A counter below zero is reported as 0, because show_free_areas casts the result to unsigned and
// -3 would print as a huge page count.
long zone_page_state(const zone *z, zone_stat_item item) {
  long x = z->vm_stat[item];
  return x < 0 ? 0 : x;
}

// ---- /proc/vmstat -----------------------------------------------------------------

// The values of /proc/vmstat in table order: the global zone counters, the
// node counters, then the two write-back thresholds.
void vmstat_snapshot(long *v) {
  {
    irq_save_guard guard;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
      v[i] = vm_zone_stat[i];
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
      v[NR_VM_ZONE_STAT_ITEMS + i] = vm_node_stat[i];
  }
  unsigned long background, dirty;
  global_dirty_limits(&background, &dirty);
  v[NR_VMSTAT_ITEMS - 1] = static_cast<long>(background);
  v[NR_VMSTAT_ITEMS - 2] = static_cast<long>(dirty);
}

namespace {

// The file reads one snapshot, taken at start into the record's private
// data and freed at stop; each line is one entry, the unnamed one blank.
void *vmstat_start(seq_file *m, loff_t *pos) {
  if (*pos >= NR_VMSTAT_ITEMS)
    return nullptr;
  auto *v = static_cast<long *>(kmalloc(NR_VMSTAT_ITEMS * sizeof(long), GFP_KERNEL));
  // Stored before the null check, so that after a failed allocation stop finds null. Next and show
  // also need it as the start of the array.
  m->private_data = v;
  if (!v)
    return ERR_PTR<void>(-ENOMEM);
  vmstat_snapshot(v);
  // Reading resumes at *pos in a fresh snapshot, so a file read in several pieces may show lines
  // from different moments.
  return v + *pos;
}

void *vmstat_next(seq_file *m, void *, loff_t *pos) {
  ++*pos;
  if (*pos >= NR_VMSTAT_ITEMS)
    return nullptr;
  return static_cast<long *>(m->private_data) + *pos;
}

int vmstat_show(seq_file *m, void *arg) {
  const long *value = static_cast<const long *>(arg);
  // The distance from the start of the array is the index: a pointer to element 3 selects
  // vmstat_text[3]. Start and next must therefore return pointers into the array, not copies of
  // values.
  const char *name = vmstat_text[value - static_cast<const long *>(m->private_data)];
  // A counter caught below zero shows as its unsigned word.
  if (*name)
    seq_printf(m, "%s %u\n", name, static_cast<u32>(*value));
  return 0;
}

// The pointer is cleared because start can return past the end without allocating, and the stop
// after it would free the old array again.
void vmstat_stop(seq_file *m, void *) {
  kfree(m->private_data);
  m->private_data = nullptr;
}

const seq_operations vmstat_op = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

int vmstat_open(inode *, file *f) { return seq_open(f, &vmstat_op); }

const file_operations vmstat_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmstat_open,
    .release = seq_release,
};

}  // namespace

// ---- Fragmentation -------------------------------------------------------------------

namespace {

struct contig_page_info {
  unsigned long free_pages;
  unsigned long free_blocks_total;
  unsigned long free_blocks_suitable;
};

// A free block of order k holds 2^k pages and can be split into smaller blocks. Five free blocks
// of order 3 add 40 to free_pages and 5 to free_blocks_total; for a suitable_order of 2 they add 5
// << 1 = 10 suitable blocks, for 4 none.
void fill_contig_page_info(zone *z, unsigned suitable_order, contig_page_info *info) {
  info->free_pages = 0;
  info->free_blocks_total = 0;
  info->free_blocks_suitable = 0;
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    unsigned long blocks = z->free_area[order].nr_free;
    info->free_blocks_total += blocks;
    info->free_pages += blocks << order;
    if (order >= suitable_order)
      info->free_blocks_suitable += blocks << (order - suitable_order);
  }
}

// Tells why an allocation of this order would fail: values towards 0 point to too little memory,
// values towards 1000 to memory split into blocks that are too small. -1000 means a suitable block
// exists, so it need not fail.
int __fragmentation_index(unsigned order, const contig_page_info *info) {
  unsigned long requested = 1ul << order;
  if (WARN_ON_ONCE(order >= MAX_ORDER))
    return 0;
  // Having no free block at all counts as plain shortage. The check also keeps free_blocks_total
  // from being a zero divisor below.
  if (!info->free_blocks_total)
    return 0;
  if (info->free_blocks_suitable)
    return -1000;
  // Thousandths stand in for fractions. With 100 free single pages and order 3, requested is 8 and
  // scaled is 12500, so the result is 1000 - 13500 / 100 = 865, which points to fragmentation.
  u64 scaled = div_u64(static_cast<u64>(info->free_pages) * 1000, static_cast<u32>(requested));
  return static_cast<int>(1000 - div_u64(1000 + scaled, static_cast<u32>(info->free_blocks_total)));
}

}  // namespace

int fragmentation_index(zone *z, unsigned order) {
  contig_page_info info;
  fill_contig_page_info(z, order, &info);
  return __fragmentation_index(order, &info);
}

// ---- debugfs "extfrag" -------------------------------------------------------------------

namespace {

// The share of free memory, in thousandths, in blocks too small for order.
int unusable_free_index(unsigned order, const contig_page_info *info) {
  if (!info->free_pages)
    return 1000;
  // Suitable blocks are turned back into pages and taken off the total. With 20 free pages and 3
  // suitable blocks of order 2, 20 - 12 leaves 8 pages, and the index is 400.
  u64 unusable = info->free_pages - (info->free_blocks_suitable << order);
  return static_cast<int>(div_u64(unusable * 1000, static_cast<u32>(info->free_pages)));
}

// Both files walk the one node; each populated zone is one line.
void *frag_start(seq_file *, loff_t *pos) { return *pos ? nullptr : NODE_DATA(0); }
void *frag_next(seq_file *, void *, loff_t *pos) {
  // Moving the position off 0 makes the next start return null; otherwise the file would repeat
  // its one record without end.
  ++*pos;
  return nullptr;
}
void frag_stop(seq_file *, void *) {}

void show_index_line(seq_file *m, pglist_data *pgdat, int (*index)(unsigned, const contig_page_info *)) {
  for (zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++) {
    if (!populated_zone(z))
      continue;
    // The guard lasts for one pass of the loop: the free lists stay still for a whole line, and
    // interrupts can get in between zones.
    irq_save_guard guard;
    seq_printf(m, "Node %d, zone %8s ", 0, z->name);
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      contig_page_info info;
      fill_contig_page_info(z, order, &info);
      const int i = index(order, &info);
      seq_printf(m, "%d.%03d ", i / 1000, (i < 0 ? -i : i) % 1000);
    }
    seq_putc(m, '\n');
  }
}

int unusable_show(seq_file *m, void *arg) {
  show_index_line(m, static_cast<pglist_data *>(arg), unusable_free_index);
  return 0;
}

int extfrag_show(seq_file *m, void *arg) {
  show_index_line(m, static_cast<pglist_data *>(arg), __fragmentation_index);
  return 0;
}

const seq_operations unusable_op = {.start = frag_start, .stop = frag_stop, .next = frag_next, .show = unusable_show};
const seq_operations extfrag_op = {.start = frag_start, .stop = frag_stop, .next = frag_next, .show = extfrag_show};

int unusable_open(inode *, file *f) { return seq_open(f, &unusable_op); }
int extfrag_open(inode *, file *f) { return seq_open(f, &extfrag_op); }

const file_operations unusable_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = unusable_open, .release = seq_release};
const file_operations extfrag_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = extfrag_open, .release = seq_release};

}  // namespace

__init int extfrag_debug_init() {
  dentry *dir = debugfs_create_dir("extfrag", nullptr);
  if (IS_ERR_OR_NULL(dir))
    return -ENOMEM;
  // If either file fails, removing the directory recursively also takes back a file already made,
  // so no half-filled directory stays behind.
  if (IS_ERR_OR_NULL(debugfs_create_file("unusable_index", 0444, dir, nullptr, &unusable_file_ops)) ||
      IS_ERR_OR_NULL(debugfs_create_file("extfrag_index", 0444, dir, nullptr, &extfrag_file_ops))) {
    debugfs_remove_recursive(dir);
    return -ENOMEM;
  }
  return 0;
}
device_initcall(extfrag_debug_init);

// ---- Reports ---------------------------------------------------------------------------

void __dump_page(page *p, const char *reason) {
  page *head = compound_head(p);
  int mapcount;
  // The flag is tested on the head page so that a tail page of a slab is caught too; slab pages
  // report 0 without their counter being read. For a plain page _mapcount is stored one below the
  // number of mappings, so -1 means none and 0 means one.
  if (test_page_flag(head, PG_slab))
    mapcount = 0;
  else if (PageCompound(p))
    mapcount = __page_mapcount(p);
  else
    mapcount = atomic_read(&p->_mapcount) + 1;

  pr_emerg("page:%p count:%d mapcount:%d mapping:%p index:%#lx", static_cast<void *>(p), page_ref_count(p),
           mapcount, static_cast<void *>(p->mapping), p->index);
  // The first tail page's mapping word is read as a counter here, not as a pointer. It is also
  // stored one below the count, and the cast keeps its low 32 bits.
  if (PageCompound(p))
    pr_cont(" compound_mapcount: %d", static_cast<int>(reinterpret_cast<long>(head[1].mapping)) + 1);
  pr_cont("\n");
  pr_emerg("flags: %#lx(%pGp)\n", p->flags, &p->flags);
  print_hex_dump(KERN_ALERT, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), p, sizeof(page), false);
  if (reason)
    pr_alert("page dumped because: %s\n", reason);
}

void dump_page(page *p, const char *reason) { __dump_page(p, reason); }

namespace {

// Converts pages to kilobytes: with 4096-byte pages the shift is 2, so 3 pages give 12.
inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

}  // namespace

void show_free_areas(unsigned int, void *) {
  pglist_data *pgdat = &contig_page_data;
  unsigned long free_pcp = 0;
  for_each_populated_zone(z) free_pcp += static_cast<unsigned long>(z->pageset->count);

  auto node = [](node_stat_item i) { return static_cast<unsigned long>(global_node_page_state(i)); };
  auto gzone = [](zone_stat_item i) { return static_cast<unsigned long>(global_zone_page_state(i)); };
  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu "
         "isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n slab_reclaimable:%lu "
         "slab_unreclaimable:%lu\n mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n free:%lu free_pcp:%lu "
         "free_cma:%lu\n",
         node(NR_ACTIVE_ANON), node(NR_INACTIVE_ANON), node(NR_ISOLATED_ANON), node(NR_ACTIVE_FILE),
         node(NR_INACTIVE_FILE), node(NR_ISOLATED_FILE), node(NR_UNEVICTABLE), node(NR_FILE_DIRTY),
         node(NR_WRITEBACK), node(NR_UNSTABLE_NFS), node(NR_SLAB_RECLAIMABLE), node(NR_SLAB_UNRECLAIMABLE),
         node(NR_FILE_MAPPED), node(NR_SHMEM), gzone(NR_PAGETABLE), gzone(NR_BOUNCE), gzone(NR_FREE_PAGES),
         free_pcp, 0ul);

  auto pn = [pgdat](node_stat_item i) { return K(static_cast<unsigned long>(max(0l, pgdat->vm_stat[i]))); };
  printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
         "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
         "writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB all_unreclaimable? %s\n",
         pgdat->node_id, pn(NR_ACTIVE_ANON), pn(NR_INACTIVE_ANON), pn(NR_ACTIVE_FILE), pn(NR_INACTIVE_FILE),
         pn(NR_UNEVICTABLE), pn(NR_ISOLATED_ANON), pn(NR_ISOLATED_FILE), pn(NR_FILE_MAPPED), pn(NR_FILE_DIRTY),
         pn(NR_WRITEBACK), pn(NR_SHMEM), pn(NR_WRITEBACK_TEMP), pn(NR_UNSTABLE_NFS),
         pgdat->kswapd_failures >= 16 ? "yes" : "no");

  for_each_populated_zone(z) {
    // The values from this helper go through K below, except NR_KERNEL_STACK_KB, which is already
    // in kilobytes.
    auto zs = [z](zone_stat_item i) { return static_cast<unsigned long>(zone_page_state(z, i)); };
    // One pageset count feeds both free_pcp and local_pcp, so those two fields show the same
    // number.
    unsigned long pcp = static_cast<unsigned long>(z->pageset->count);
    printk(KERN_CONT "%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
                     "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB present:%lukB "
                     "managed:%lukB mlocked:%lukB kernel_stack:%lukB pagetables:%lukB bounce:%lukB "
                     "free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
           z->name, K(zs(NR_FREE_PAGES)), K(min_wmark_pages(z)), K(low_wmark_pages(z)), K(high_wmark_pages(z)),
           K(zs(NR_ZONE_ACTIVE_ANON)), K(zs(NR_ZONE_INACTIVE_ANON)), K(zs(NR_ZONE_ACTIVE_FILE)),
           K(zs(NR_ZONE_INACTIVE_FILE)), K(zs(NR_ZONE_UNEVICTABLE)), K(zs(NR_ZONE_WRITE_PENDING)),
           K(z->present_pages), K(z->managed_pages), K(zs(NR_MLOCK)), zs(NR_KERNEL_STACK_KB),
           K(zs(NR_PAGETABLE)), K(zs(NR_BOUNCE)), K(pcp), static_cast<unsigned>(K(pcp)), 0ul);
    printk("lowmem_reserve[]:");
    for (long r : z->lowmem_reserve)
      printk(KERN_CONT " %ld", r);
    printk(KERN_CONT "\n");
  }

  static const char types[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
  for_each_populated_zone(z) {
    unsigned long nr[MAX_ORDER], total = 0;
    unsigned char type_mask[MAX_ORDER];
    printk("%s: ", z->name);
    {
      // The counts are copied with interrupts off and printed after the guard ends. The row and
      // its total then agree, and slow printing does not prolong the time with interrupts off.
      irq_save_guard guard;
      for (unsigned order = 0; order < MAX_ORDER; order++) {
        nr[order] = z->free_area[order].nr_free;
        total += nr[order] << order;
        type_mask[order] = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++)
          if (!list_empty(&z->free_area[order].free_list[t]))
            type_mask[order] |= 1 << t;
      }
    }
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      printk(KERN_CONT "%lu*%lukB ", nr[order], K(1ul << order));
      if (!nr[order])
        continue;
      char letters[MIGRATE_TYPES + 1];
      int n = 0;
      // Turns the mask into letters: with types 0 and 2 present the mask is 5 and the text is
      // "UE". The extra byte in the buffer is for the terminator.
      for (int t = 0; t < MIGRATE_TYPES; t++)
        if (type_mask[order] & (1 << t))
          letters[n++] = types[t];
      letters[n] = 0;
      printk(KERN_CONT "(%s) ", letters);
    }
    printk(KERN_CONT "= %lukB\n", K(total));
  }
  printk("%ld total pagecache pages\n", global_node_page_state(NR_FILE_PAGES));
  show_swap_cache_info();
}

// Estimates, in pages, what could be handed out: free pages beyond the reserves plus file cache
// and slab that could be reclaimed. The sum is signed because free pages may be fewer than the
// reserves; a negative result becomes 0.
unsigned long si_mem_available() {
  long wmark_low = 0;
  for_each_zone(z) wmark_low += static_cast<long>(low_wmark_pages(z));
  long available = global_zone_page_state(NR_FREE_PAGES) - static_cast<long>(totalreserve_pages);
  long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
  // Part of the cache is held back: half of it or the summed low watermarks, whichever is smaller.
  // With wmark_low at 1000, a cache of 10000 pages adds 9000 and one of 1200 adds 600. Slab
  // follows the same rule below.
  available += pagecache - min(pagecache / 2, wmark_low);
  long slab = global_node_page_state(NR_SLAB_RECLAIMABLE);
  available += slab - min(slab / 2, wmark_low);
  // This counter is in bytes, so it is shifted down to whole pages before being added.
  available += global_node_page_state(NR_INDIRECTLY_RECLAIMABLE_BYTES) >> PAGE_SHIFT;
  return available < 0 ? 0 : static_cast<unsigned long>(available);
}

void init_mm_internals() {
  // WQ_MEM_RECLAIM gives the queue a rescuer thread, so its work can go on when memory is too
  // short to create a worker.
  mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
  BUG_ON(!mm_percpu_wq);
  proc_create("vmstat", 0444, nullptr, &vmstat_file_operations);
}

// The memory sizes are counts of mem_unit bytes, so a reader has to multiply: 1000 with a unit of
// 4096 means 4096000 bytes.
void si_meminfo(sysinfo *val) {
  val->totalram = static_cast<u32>(totalram_pages);
  val->sharedram = static_cast<u32>(global_node_page_state(NR_SHMEM));
  val->freeram = static_cast<u32>(global_zone_page_state(NR_FREE_PAGES));
  val->bufferram = static_cast<u32>(nr_blockdev_pages());
  val->totalhigh = 0;
  val->freehigh = 0;
  val->mem_unit = PAGE_SIZE;
}

}  // namespace zavik
