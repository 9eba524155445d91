// One partition scan: what the table parsers found on a disk, and the line
// printed for it.
#pragma once

#include <zavik/genhd.h>
#include <zavik/mm_types.h>

namespace zavik {

struct parsed_partitions {
  block_device *bdev;
  char name[BDEVNAME_SIZE];  // the disk name, or "p" when it ends in a digit
  struct {
    u64 from;  // first sector
    u64 size;  // sectors; 0: no partition
    int flags;
    bool has_info;
    partition_meta_info info;
  } *parts;  // indexed by partition number; entry 0 stays empty
  int next;
  int limit;
  bool access_beyond_eod;  // a parser asked for a sector past the capacity
  char *pp_buf;
};

// A sector read through the whole disk's page cache: the page holding it.
struct Sector {
  page *v;
};
// The address of sector n's 512 bytes, or NULL when the read failed.
unsigned char *read_dev_sector(block_device *bdev, u64 n, Sector *p);
inline void put_dev_sector(Sector p) { put_page(p.v); }
// As read_dev_sector; NULL (and access_beyond_eod set) past the capacity.
unsigned char *read_part_sector(parsed_partitions *state, u64 n, Sector *p);

// Records partition n (ignored at or above the limit) and names it in the line.
void put_partition(parsed_partitions *p, int n, u64 from, u64 size);

// Runs the parsers over the disk: the result, NULL for no table, or an error.
parsed_partitions *check_partition(gendisk *hd, block_device *bdev);
void free_partitions(parsed_partitions *state);

// The table parsers, tried in this order: > 0 found, 0 not theirs, < 0 an
// I/O error.
int efi_partition(parsed_partitions *state);
int msdos_partition(parsed_partitions *state);

}  // namespace zavik
