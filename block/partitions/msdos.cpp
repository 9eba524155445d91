// DOS master boot records: four primary entries in sector 0 and logical
// partitions in a chain of extended tables, numbered from 5.
#include <zavik/blkdev.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include "check.h"

namespace zavik {

namespace {

constexpr unsigned MBR_ENTRIES_OFF = 0x1be;
constexpr unsigned MBR_SIG_OFF = 0x1b8;
constexpr unsigned MBR_ENTRY_SIZE = 16;
constexpr int MAX_EMPTY_LINKS = 100;

enum : u8 {
  TYPE_EXTENDED = 0x05,
  TYPE_SWAP = 0x82,
  TYPE_NATIVE = 0x83,
  TYPE_EXTENDED_LBA = 0x0f,
  TYPE_EXTENDED_NATIVE = 0x85,
  TYPE_DM6 = 0x54,
  TYPE_EZD = 0x55,
  TYPE_LVM = 0x8e,
  TYPE_RAID_AUTO = 0xfd,
  TYPE_GPT_PROTECTIVE = 0xee,
};

struct mbr_entry {
  u8 boot_ind;
  u8 sys_ind;
  u32 start;
  u32 nr_sects;
};

u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

mbr_entry entry(const u8 *data, int i) {
  const u8 *p = data + MBR_ENTRIES_OFF + i * MBR_ENTRY_SIZE;
  return {p[0], p[4], le32(p + 8), le32(p + 12)};
}

bool msdos_magic_present(const u8 *data) { return data[510] == 0x55 && data[511] == 0xaa; }

bool is_extended_partition(const mbr_entry &e) {
  return e.sys_ind == TYPE_EXTENDED || e.sys_ind == TYPE_EXTENDED_LBA || e.sys_ind == TYPE_EXTENDED_NATIVE;
}

// 512-byte sectors per logical block.
u64 sector_factor(parsed_partitions *state) {
  unsigned lbs = bdev_logical_block_size(state->bdev);
  return lbs >= 512 ? lbs / 512 : 1;
}

void set_info(parsed_partitions *state, int slot, u32 disksig) {
  if (slot >= state->limit)
    return;
  auto &p = state->parts[slot];
  snprintf(p.info.uuid, sizeof(p.info.uuid), "%08x-%02x", disksig, slot);
  p.info.volname[0] = 0;
  p.has_info = true;
}

// An AIX disk: its label, no entry of a type other systems use, and the
// volume manager's mark in sector 7.
bool aix_magic_present(parsed_partitions *state, const u8 *data) {
  if (!(data[0] == 0xc9 && data[1] == 0xc2 && data[2] == 0xd4 && data[3] == 0xc1))
    return false;
  for (int i = 0; i < 4; i++) {
    mbr_entry e = entry(data, i);
    if (e.sys_ind == TYPE_SWAP || e.sys_ind == TYPE_NATIVE || e.sys_ind == TYPE_LVM || e.sys_ind == TYPE_RAID_AUTO ||
        is_extended_partition(e))
      return false;
  }
  Sector sect;
  const u8 *d = read_part_sector(state, 7, &sect);
  if (!d)
    return false;
  bool ret = d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M';
  put_dev_sector(sect);
  return ret;
}

// A FAT boot sector in place of a table.
bool fat_valid(const u8 *data) {
  u16 reserved = static_cast<u16>(data[14] | data[15] << 8);
  u8 fats = data[16], media = data[21];
  return reserved && fats && (media == 0xf0 || media >= 0xf8);
}

// The logical partitions of the extended partition at first: each table
// holds data entries relative to itself and a link relative to first.
void parse_extended(parsed_partitions *state, u64 first, u64 first_size, u32 disksig) {
  const u64 factor = sector_factor(state);
  u64 this_sector = first, this_size = first_size;
  int loopct = 0;
  for (;;) {
    if (++loopct > MAX_EMPTY_LINKS)
      return;
    if (state->next == state->limit)
      return;
    Sector sect;
    const u8 *data = read_part_sector(state, this_sector, &sect);
    if (!data)
      return;
    if (!msdos_magic_present(data)) {
      put_dev_sector(sect);
      return;
    }
    for (int i = 0; i < 4; i++) {
      mbr_entry e = entry(data, i);
      if (!e.nr_sects || is_extended_partition(e))
        continue;
      u64 offs = e.start * factor, size = e.nr_sects * factor;
      u64 at = this_sector + offs;
      if (i >= 2 && (offs + size > this_size || at < first || at + size > first + first_size))
        continue;
      put_partition(state, state->next, at, size);
      set_info(state, state->next, disksig);
      if (e.sys_ind == TYPE_RAID_AUTO)
        state->parts[state->next].flags = ADDPART_FLAG_RAID;
      loopct = 0;
      if (++state->next == state->limit) {
        put_dev_sector(sect);
        return;
      }
    }
    int link = -1;
    for (int i = 0; i < 4; i++) {
      mbr_entry e = entry(data, i);
      if (e.nr_sects && is_extended_partition(e)) {
        link = i;
        break;
      }
    }
    if (link < 0) {
      put_dev_sector(sect);
      return;
    }
    mbr_entry e = entry(data, link);
    this_sector = first + e.start * factor;
    this_size = e.nr_sects * factor;
    put_dev_sector(sect);
  }
}

}  // namespace

int msdos_partition(parsed_partitions *state) {
  const u64 factor = sector_factor(state);
  Sector sect;
  const u8 *data = read_part_sector(state, 0, &sect);
  if (!data)
    return -1;

  if (aix_magic_present(state, data)) {
    put_dev_sector(sect);
    strlcat(state->pp_buf, " [AIX]", PAGE_SIZE);
    return 0;
  }
  if (!msdos_magic_present(data)) {
    put_dev_sector(sect);
    return 0;
  }
  // Boot indicators other than 0 and 0x80 mean no table, unless it is a
  // FAT file system without partitions.
  for (int i = 0; i < 4; i++) {
    u8 ind = entry(data, i).boot_ind;
    if (ind && ind != 0x80) {
      if (i == 0 && fat_valid(data)) {
        strlcat(state->pp_buf, "\n", PAGE_SIZE);
        put_dev_sector(sect);
        return 1;
      }
      put_dev_sector(sect);
      return 0;
    }
  }
  for (int i = 0; i < 4; i++) {
    if (entry(data, i).sys_ind == TYPE_GPT_PROTECTIVE) {
      put_dev_sector(sect);
      return 0;
    }
  }

  const u32 disksig = le32(data + MBR_SIG_OFF);
  state->next = 5;
  for (int slot = 1; slot <= 4; slot++) {
    mbr_entry e = entry(data, slot - 1);
    if (!e.nr_sects)
      continue;
    u64 start = e.start * factor, size = e.nr_sects * factor;
    if (is_extended_partition(e)) {
      // The slot covers only the first sectors, so nothing written through
      // it reaches the extended table.
      u64 n = min(size, max(factor, static_cast<u64>(2)));
      put_partition(state, slot, start, n);
      strlcat(state->pp_buf, " <", PAGE_SIZE);
      parse_extended(state, start, size, disksig);
      strlcat(state->pp_buf, " >", PAGE_SIZE);
      continue;
    }
    put_partition(state, slot, start, size);
    set_info(state, slot, disksig);
    if (e.sys_ind == TYPE_RAID_AUTO && slot < state->limit)
      state->parts[slot].flags = ADDPART_FLAG_RAID;
    if (e.sys_ind == TYPE_DM6)
      strlcat(state->pp_buf, "[DM]", PAGE_SIZE);
    if (e.sys_ind == TYPE_EZD)
      strlcat(state->pp_buf, "[EZD]", PAGE_SIZE);
  }
  strlcat(state->pp_buf, "\n", PAGE_SIZE);
  // Labels nested inside a primary (BSD, Minix, UnixWare, Solaris) are not
  // read: those partitions stay whole.
  put_dev_sector(sect);
  return 1;
}

}  // namespace zavik
