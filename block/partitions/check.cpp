// Partition scanning: the table parsers run in turn over a disk, and the
// scan line names what the one that recognised it found.
#include <zavik/ctype.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/fs.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "check.h"

namespace zavik {

// Gives the table parsers sector reads through the page cache and runs them in order until one
// claims the disk. check_partition allocates the state that they share, each parser records its
// entries and text through put_partition, and the caller releases a successful result with
// free_partitions. Each successful sector read pins a page until put_dev_sector.
unsigned char *read_dev_sector(block_device *bdev, u64 n, Sector *p) {
  address_space *mapping = bdev->bd_inode->i_mapping;
  page *pg = read_mapping_page(mapping, static_cast<pgoff_t>(n >> (PAGE_SHIFT - 9)), nullptr);
  if (!IS_ERR(pg)) {
    if (PageError(pg)) {
      put_page(pg);
    } else {
      p->v = pg;
      // With 4096-byte pages, sector 13 lies in page 13 >> 3 = 1 at offset (13 & 7) << 9 = 2560.
      return static_cast<unsigned char *>(page_address(pg)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
    }
  }
  p->v = nullptr;
  return nullptr;
}

unsigned char *read_part_sector(parsed_partitions *state, u64 n, Sector *p) {
  if (n >= get_capacity(state->bdev->bd_disk)) {
    // The flag outlives this read: check_partition turns it into -ENOSPC if no parser succeeds,
    // and rescan_partitions uses it to try unlocking more capacity.
    state->access_beyond_eod = true;
    return nullptr;
  }
  return read_dev_sector(state->bdev, n, p);
}

namespace {

// GPT goes first because such a disk also carries a DOS record. If the GPT parser declines,
// msdos_partition still refuses a table with a protective entry.
int (*const check_part[])(parsed_partitions *) = {efi_partition, msdos_partition, nullptr};

parsed_partitions *allocate_partitions(gendisk *hd) {
  auto *state = static_cast<parsed_partitions *>(kzalloc(sizeof(parsed_partitions), GFP_KERNEL));
  if (!state)
    return nullptr;
  const int nr = disk_max_parts(hd);
  // At least one element is allocated even when the limit is 0.
  state->parts = static_cast<decltype(state->parts)>(kcalloc(static_cast<size_t>(nr > 0 ? nr : 1),
                                                              sizeof(state->parts[0]), GFP_KERNEL));
  if (!state->parts) {
    kfree(state);
    return nullptr;
  }
  state->limit = nr;
  return state;
}

}  // namespace

void free_partitions(parsed_partitions *state) {
  kfree(state->parts);
  kfree(state);
}

void put_partition(parsed_partitions *p, int n, u64 from, u64 size) {
  if (n < p->limit) {
    char tmp[1 + BDEVNAME_SIZE + 10 + 1];
    p->parts[n].from = from;
    p->parts[n].size = size;
    // For disk "sda", partition 2 adds " sda2"; for a disk ending in a digit the name is "p" and
    // the text is " p2".
    snprintf(tmp, sizeof(tmp), " %s%d", p->name, n);
    strlcat(p->pp_buf, tmp, PAGE_SIZE);
  }
}

// The scan's result, NULL when no parser knows the disk, or the error
// (-ENOSPC when a table lies past the end).
parsed_partitions *check_partition(gendisk *hd, block_device *bdev) {
  parsed_partitions *state = allocate_partitions(hd);
  if (!state)
    return nullptr;
  state->pp_buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!state->pp_buf) {
    free_partitions(state);
    return nullptr;
  }
  state->pp_buf[0] = '\0';
  state->bdev = bdev;
  disk_name(hd, 0, state->name);
  snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
  const size_t len = strlen(state->name);
  if (len && isdigit(state->name[len - 1]))
    snprintf(state->name, sizeof(state->name), "p");

  int res = 0, err = 0;
  for (int i = 0; !res && check_part[i]; i++) {
    // Wipes whatever a parser that gave up had recorded, so its entries cannot mix with those of
    // the next.
    memset(state->parts, 0, static_cast<size_t>(state->limit) * sizeof(state->parts[0]));
    res = check_part[i](state);
    if (res < 0) {
      // An I/O error: the next parser may still find its table.
      err = res;
      res = 0;
    }
  }
  if (res > 0) {
    printk(KERN_INFO "%s", state->pp_buf);
    kfree(state->pp_buf);
    state->pp_buf = nullptr;
    return state;
  }
  // Overrides an earlier I/O error, since a read past the end may succeed once the capacity grows.
  if (state->access_beyond_eod)
    err = -ENOSPC;
  if (err) {
    strlcat(state->pp_buf, " unable to read partition table\n", PAGE_SIZE);
    printk(KERN_INFO "%s", state->pp_buf);
  }
  kfree(state->pp_buf);
  free_partitions(state);
  // With err still 0 this is ERR_PTR(0), that is null, meaning no table and no error.
  return static_cast<parsed_partitions *>(ERR_PTR(err));
}

}  // namespace zavik
