// GUID partition tables: a protective MBR, a header at logical block 1 with
// its copy near the end of the disk, and an array of 128-byte entries, each
// header and the array guarded by a CRC-32.
#include <zavik/blkdev.h>
#include <zavik/crc32.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "check.h"

namespace zavik {

namespace {

// Finds a GUID partition table and records its entries in the scan state. efi_partition asks
// find_valid_gpt for a header and entry array that passed is_gpt_valid, then converts each used
// entry from logical blocks to 512-byte sectors for put_partition. Ownership of the two buffers
// moves upwards with success: is_gpt_valid allocates them, find_valid_gpt releases the copy it
// does not choose, and efi_partition frees the rest. Fields are decoded from raw little-endian
// bytes, so neither alignment nor host byte order matters.
constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ull;  // "EFI PART"
constexpr u32 GPT_MIN_HEADER_SIZE = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr size_t GPT_MAX_ARRAY = 4u << 20;  // the largest single allocation
constexpr u8 EFI_PMBR_OSTYPE = 0xee;
constexpr int GPT_NAME_UNITS = 36;

// The RAID partition type a19d880f-05fc-4d3b-a006-743f0f84911e as stored.
constexpr u8 RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// The top byte is cast before shifting, because as a promoted int a value of 0x80 or more would be
// shifted into the sign bit.
u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u64 le64(const u8 *p) { return le32(p) | static_cast<u64>(le32(p + 4)) << 32; }

// A header held as read: field offsets in the logical block.
struct gpt_header {
  u8 *raw;
  u64 signature() const { return le64(raw); }
  u32 header_size() const { return le32(raw + 12); }
  u32 header_crc32() const { return le32(raw + 16); }
  u64 my_lba() const { return le64(raw + 24); }
  u64 alternate_lba() const { return le64(raw + 32); }
  u64 first_usable_lba() const { return le64(raw + 40); }
  u64 last_usable_lba() const { return le64(raw + 48); }
  const u8 *disk_guid() const { return raw + 56; }
  u64 partition_entry_lba() const { return le64(raw + 72); }
  u32 num_partition_entries() const { return le32(raw + 80); }
  u32 sizeof_partition_entry() const { return le32(raw + 84); }
  u32 partition_entry_array_crc32() const { return le32(raw + 88); }
};

// crc32_le applies neither the initial nor the final inversion itself, so both are done here to
// get the CRC-32 that GPT uses.
u32 efi_crc32(const void *buf, size_t len) { return crc32_le(~0u, buf, len) ^ ~0u; }

unsigned lbs_of(parsed_partitions *state) { return bdev_logical_block_size(state->bdev); }

// Address of the last logical block, counted from 0: a 1 MiB device with 512-byte blocks has 2048
// of them and gives 2047. A missing inode or an empty device gives 0.
u64 last_lba(parsed_partitions *state) {
  inode *ino = state->bdev->bd_inode;
  if (!ino)
    return 0;
  u64 blocks = div_u64(static_cast<u64>(i_size_read(ino)), lbs_of(state));
  return blocks ? blocks - 1 : 0;
}

// Reads count bytes from lba onwards; what could be read.
size_t read_lba(parsed_partitions *state, u64 lba, u8 *buffer, size_t count) {
  // Only the first block is checked here. A read that runs past the end stops in read_part_sector
  // and returns a short count, which callers must compare with what they asked for.
  if (!buffer || lba > last_lba(state))
    return 0;
  // Converts to 512-byte sectors: with 4096-byte blocks, lba 2 starts at sector 2 * 8 = 16.
  u64 n = lba * (lbs_of(state) / 512);
  size_t total = 0;
  while (count) {
    Sector sect;
    const u8 *data = read_part_sector(state, n++, &sect);
    if (!data)
      break;
    // The last piece may be shorter than a sector; asking for 700 bytes copies 512 and then 188.
    size_t copied = min(count, static_cast<size_t>(512));
    memcpy(buffer, data, copied);
    put_dev_sector(sect);
    buffer += copied;
    total += copied;
    count -= copied;
  }
  return total;
}

// A protective MBR: the signature and an 0xEE record starting at LBA 1
// (other records may hold other types).
bool pmbr_valid(parsed_partitions *state) {
  u8 *mbr = static_cast<u8 *>(kzalloc(512, GFP_KERNEL));
  if (!mbr)
    return false;
  bool ok = false;
  if (read_lba(state, 0, mbr, 512) == 512 && mbr[510] == 0x55 && mbr[511] == 0xaa) {
    for (int i = 0; i < 4 && !ok; i++) {
      // The four 16-byte records start at byte 446; byte 4 of a record is its type and bytes 8 to
      // 11 its starting block.
      const u8 *rec = mbr + 446 + 16 * i;
      ok = rec[4] == EFI_PMBR_OSTYPE && le32(rec + 8) == 1;
    }
  }
  kfree(mbr);
  return ok;
}

// The header at lba and its entry array, both checked; false leaves nothing
// allocated.
bool is_gpt_valid(parsed_partitions *state, u64 lba, gpt_header *gpt, u8 **ptes) {
  const unsigned lbs = lbs_of(state);
  // A whole logical block is read, so header_size may be anything from 92 bytes up to the block
  // size.
  u8 *raw = static_cast<u8 *>(kzalloc(lbs, GFP_KERNEL));
  if (!raw)
    return false;
  gpt_header h{raw};
  u8 *array = nullptr;
  if (read_lba(state, lba, raw, lbs) < lbs)
    goto fail;
  if (h.signature() != GPT_HEADER_SIGNATURE)
    goto fail;
  // This bound must come before the CRC, which reads header_size bytes from a buffer of only lbs
  // bytes.
  if (h.header_size() > lbs || h.header_size() < GPT_MIN_HEADER_SIZE)
    goto fail;
  {
    u32 saved = h.header_crc32();
    // The stored CRC was computed with its own field set to zero, so the field is cleared for the
    // calculation and put back afterwards, byte by byte in little-endian order.
    memset(raw + 16, 0, 4);
    u32 crc = efi_crc32(raw, h.header_size());
    for (int i = 0; i < 4; i++)
      raw[16 + i] = static_cast<u8>(saved >> (8 * i));
    if (crc != saved)
      goto fail;
  }
  // A header names the block it belongs in, so a copy found at any other place is rejected even
  // though its CRC matches.
  if (h.my_lba() != lba)
    goto fail;
  {
    const u64 last = last_lba(state);
    if (h.first_usable_lba() > last || h.last_usable_lba() > last || h.last_usable_lba() < h.first_usable_lba())
      goto fail;
  }
  // Other entry sizes are refused because efi_partition steps through the array with the fixed
  // GPT_ENTRY_SIZE.
  if (h.sizeof_partition_entry() != GPT_ENTRY_SIZE)
    goto fail;
  {
    // Widened to 64 bits before multiplying, so a huge entry count cannot wrap round to a small
    // allocation. The usual 128 entries need 16384 bytes; the limit of 4 MiB allows 32768 entries.
    u64 count = static_cast<u64>(h.num_partition_entries()) * GPT_ENTRY_SIZE;
    if (!count || count > GPT_MAX_ARRAY)
      goto fail;
    array = static_cast<u8 *>(kzalloc(static_cast<size_t>(count), GFP_KERNEL));
    if (!array || read_lba(state, h.partition_entry_lba(), array, static_cast<size_t>(count)) < count)
      goto fail;
    if (efi_crc32(array, static_cast<size_t>(count)) != h.partition_entry_array_crc32())
      goto fail;
  }
  *gpt = h;
  *ptes = array;
  return true;
fail:
  // Safe from every jump, since array is still null until its allocation and kfree accepts null.
  kfree(array);
  kfree(raw);
  return false;
}

void warn_values(long long a, long long b) { pr_warn("GPT:%lld != %lld\n", a, b); }

// Warns of every difference between two valid headers.
void compare_gpts(const gpt_header &pgpt, const gpt_header &agpt, u64 lastlba) {
  int error_found = 0;
  auto lba_pair = [&](u64 a, u64 b, const char *msg) {
    if (a == b)
      return;
    pr_warn("%s", msg);
    warn_values(static_cast<long long>(a), static_cast<long long>(b));
    error_found++;
  };
  lba_pair(pgpt.my_lba(), agpt.alternate_lba(), "GPT:Primary header LBA != Alt. header alternate_lba\n");
  lba_pair(pgpt.alternate_lba(), agpt.my_lba(), "GPT:Primary header alternate_lba != Alt. header my_lba\n");
  lba_pair(pgpt.first_usable_lba(), agpt.first_usable_lba(), "GPT:first_usable_lbas don't match.\n");
  lba_pair(pgpt.last_usable_lba(), agpt.last_usable_lba(), "GPT:last_usable_lbas don't match.\n");
  if (memcmp(pgpt.disk_guid(), agpt.disk_guid(), 16)) {
    pr_warn("GPT:disk_guids don't match.\n");
    error_found++;
  }
  if (pgpt.num_partition_entries() != agpt.num_partition_entries()) {
    pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt.num_partition_entries(),
            agpt.num_partition_entries());
    error_found++;
  }
  if (pgpt.sizeof_partition_entry() != agpt.sizeof_partition_entry()) {
    pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n", pgpt.sizeof_partition_entry(),
            agpt.sizeof_partition_entry());
    error_found++;
  }
  if (pgpt.partition_entry_array_crc32() != agpt.partition_entry_array_crc32()) {
    pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
            pgpt.partition_entry_array_crc32(), agpt.partition_entry_array_crc32());
    error_found++;
  }
  lba_pair(pgpt.alternate_lba(), lastlba, "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
  lba_pair(agpt.my_lba(), lastlba, "GPT:Alternate GPT header not at the end of the disk.\n");
  if (error_found)
    pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

bool find_valid_gpt(parsed_partitions *state, gpt_header *gpt, u8 **ptes) {
  // Without a protective MBR the disk is taken not to be GPT, unless force_gpt is set, which skips
  // this check.
  if (!force_gpt && !pmbr_valid(state))
    return false;
  const u64 lastlba = last_lba(state);
  gpt_header pgpt{}, agpt{};
  u8 *pptes = nullptr, *aptes = nullptr;
  bool good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes);
  // The backup is looked up where the primary says it is, so an invalid primary means no backup is
  // tried here.
  bool good_agpt = good_pgpt && is_gpt_valid(state, pgpt.alternate_lba(), &agpt, &aptes);
  // Under force_gpt the last block of the disk is tried as well. This is the only way a disk with
  // a damaged primary header can still be read.
  if (!good_agpt && force_gpt)
    good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
  // Nothing needs freeing, as a failed is_gpt_valid leaves no buffers behind.
  if (!good_pgpt && !good_agpt)
    return false;
  if (good_pgpt && good_agpt)
    compare_gpts(pgpt, agpt, lastlba);
  if (good_pgpt) {
    *gpt = pgpt;
    *ptes = pptes;
    if (good_agpt) {
      kfree(agpt.raw);
      kfree(aptes);
    } else {
      pr_warn("Alternate GPT is invalid, using primary GPT.\n");
    }
    return true;
  }
  *gpt = agpt;
  *ptes = aptes;
  pr_warn("Primary GPT is invalid, using alternate GPT.\n");
  return true;
}

bool guid_is_zero(const u8 *g) {
  for (int i = 0; i < 16; i++)
    if (g[i])
      return false;
  return true;
}

}  // namespace

int efi_partition(parsed_partitions *state) {
  gpt_header gpt{};
  u8 *ptes = nullptr;
  if (!find_valid_gpt(state, &gpt, &ptes))
    return 0;
  const u64 factor = lbs_of(state) / 512;
  const u64 lastlba = last_lba(state);
  // Entry i becomes partition i + 1, hence the limit - 1: with a limit of 256 the last entry used
  // is 254, as partition 255. Unused entries are skipped without renumbering those after them.
  for (u32 i = 0; i < gpt.num_partition_entries() && static_cast<int>(i) < state->limit - 1; i++) {
    const u8 *e = ptes + i * GPT_ENTRY_SIZE;
    u64 start = le64(e + 32), end = le64(e + 40);
    // The first 16 bytes are the type GUID, and all zeros mark an unused entry. Entries that reach
    // past the last block are left out too.
    if (guid_is_zero(e) || start > lastlba || end > lastlba)
      continue;
    // An entry ending before it starts holds nothing.
    u64 size = end >= start ? (end - start + 1) * factor : 0;
    const int n = static_cast<int>(i) + 1;
    put_partition(state, n, start * factor, size);
    auto &p = state->parts[n];
    if (!memcmp(e, RAID_GUID, 16))
      p.flags = ADDPART_FLAG_RAID;
    snprintf(p.info.uuid, sizeof(p.info.uuid), "%pUl", e + 16);
    for (int k = 0; k < GPT_NAME_UNITS; k++) {
      // Names are stored as 16-bit units, and only the low byte of each is kept. Non-printing and
      // non-ASCII values become '!', while zero stays and ends the string.
      u8 c = e[56 + 2 * k];
      p.info.volname[k] = c && (c < 0x20 || c > 0x7e) ? '!' : c;
    }
    p.info.volname[GPT_NAME_UNITS] = 0;
    p.has_info = true;
  }
  kfree(ptes);
  kfree(gpt.raw);
  // Ends the scan line that check_partition prints when a parser returns a positive value.
  strlcat(state->pp_buf, "\n", PAGE_SIZE);
  return 1;
}

}  // namespace zavik
