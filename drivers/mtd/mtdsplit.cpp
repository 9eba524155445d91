// Firmware splitters: "squashfs-split" adds "rootfs_data" behind the
// SquashFS image inside "rootfs"; "minor-fw" cuts a "firmware" area in the
// minor format (a YAFFS header of the file "kernel" first) into "kernel"
// and "rootfs". The partition layer runs them when those areas register.
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/mtdsplit.h>
#include <zavik/mtd/partitions.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {
// Both parsers look for file-system magic on flash and hand back a freshly allocated partition
// table, with its entry count as the return value. The squashfs one reads the image length from
// the superblock and places its partition at the next erase-block boundary. The minor one checks a
// fixed header, then probes block by block for the root file system and cuts the area there. The
// exported helpers do the reading and probing, and report failure as a negative error code.
constexpr u32 SQUASHFS_MAGIC = 0x73717368;
// Compared byte by byte in flash order, unlike the SquashFS magic, which goes through le32() and
// therefore matches the bytes "hsqs".
constexpr u8 JFFS2_MAGIC[4] = {0x19, 0x85, 0x20, 0x03};
constexpr u8 UBI_MAGIC[4] = {'U', 'B', 'I', '#'};

// The top byte is widened to u32 before the shift, because a u8 promotes to int and a value of
// 0x80 or more would reach the sign bit.
u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 be32(const u8 *p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Works for a divisor that is not a power of two; a value already on a boundary stays. With d =
// 0x10000, 0x1cf400 becomes 0x1d0000.
u64 round_up64(u64 n, u32 d) { return div_u64(n + d - 1, d) * d; }
u64 round_down64(u64 n, u32 d) { return div_u64(n, d) * d; }
}  // namespace

int mtd_check_rootfs_magic(mtd_info *mtd, size_t offset, mtdsplit_part_type *type) {
  u8 buf[4];
  size_t retlen;
  int ret = mtd_read(mtd, static_cast<s64>(offset), sizeof(buf), &retlen, buf);
  if (ret)
    return ret;
  if (retlen != sizeof(buf))
    return -EIO;
  mtdsplit_part_type kind;
  if (le32(buf) == SQUASHFS_MAGIC)
    kind = MTDSPLIT_PART_TYPE_SQUASHFS;
  else if (!memcmp(buf, JFFS2_MAGIC, 4))
    kind = MTDSPLIT_PART_TYPE_JFFS2;
  else if (!memcmp(buf, UBI_MAGIC, 4))
    kind = MTDSPLIT_PART_TYPE_UBI;
  else
    return -EINVAL;
  // Written only on a match, so a failed probe leaves the caller's value alone. Null is allowed
  // for callers that need just the yes or no.
  if (type)
    *type = kind;
  return 0;
}

int mtd_get_squashfs_len(mtd_info *master, size_t offset, size_t *squashfs_len) {
  u8 sb[48];
  size_t retlen;
  int err = mtd_read(master, static_cast<s64>(offset), sizeof(sb), &retlen, sb);
  // A failed read and a short one both end as -EIO; the code from mtd_read is not passed on.
  if (err || retlen != sizeof(sb)) {
    pr_alert("mtdsplit: error occured while reading from \"%s\"\n", master->name);
    return -EIO;
  }
  if (le32(sb) != SQUASHFS_MAGIC) {
    pr_alert("mtdsplit: no squashfs found in \"%s\"\n", master->name);
    return -EINVAL;
  }
  u32 used = le32(sb + 40);
  if (used == 0) {
    pr_alert("mtdsplit: squashfs is empty in \"%s\"\n", master->name);
    return -ENODEV;
  }
  // The sum is made in 64 bits so that it cannot wrap where size_t has 32. An image ending exactly
  // at the end of the device passes.
  if (offset + static_cast<u64>(used) > master->size) {
    pr_alert("mtdsplit: squashfs has invalid size in \"%s\"\n", master->name);
    return -EINVAL;
  }
  *squashfs_len = used;
  return 0;
}

int mtd_find_rootfs_from(mtd_info *mtd, size_t from, size_t limit, size_t *ret_offset, mtdsplit_part_type *type) {
  // The first probe is at "from" itself, aligned or not; later ones sit on erase-block starts.
  // From 0x11000 with 0x10000 blocks it tries 0x11000, 0x20000, 0x30000. A block that cannot be
  // read counts as no match and the search goes on.
  for (u64 offset = from; offset < limit; offset = round_down64(offset, mtd->erasesize) + mtd->erasesize) {
    if (mtd_check_rootfs_magic(mtd, static_cast<size_t>(offset), type) == 0) {
      *ret_offset = static_cast<size_t>(offset);
      return 0;
    }
  }
  return -ENODEV;
}

namespace {

int mtdsplit_parse_squashfs(mtd_info *master, const mtd_partition **pparts, void *) {
  size_t squashfs_len;
  int err = mtd_get_squashfs_len(master, 0, &squashfs_len);
  if (err)
    return err;
  mtd_info *parent = mtdpart_get_master(master);
  u64 part_offset = mtdpart_get_offset(master);
  auto *part = static_cast<mtd_partition *>(kzalloc(sizeof(mtd_partition), GFP_KERNEL));
  if (!part) {
    pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n", "rootfs_data");
    return -ENOMEM;
  }
  part->name = "rootfs_data";
  // Erase blocks are counted from the start of the parent device, and "rootfs" may begin inside
  // one, so the rounding uses the absolute position and then goes back to a relative one. Start
  // 0x1a0400 plus length 0x2f000 is 0x1cf400, rounded to 0x1d0000, giving offset 0x2fc00.
  part->offset = round_up64(part_offset + squashfs_len, parent->erasesize) - part_offset;
  part->size = round_down64(master->size - part->offset, master->erasesize);
  *pparts = part;
  return 1;
}

int mtdsplit_parse_minor(mtd_info *master, const mtd_partition **pparts, void *) {
  u8 hdr[20];
  size_t retlen;
  int err = mtd_read(master, 0, sizeof(hdr), &retlen, hdr);
  if (err)
    return err;
  if (retlen != sizeof(hdr))
    return -EIO;
  // Comparing seven bytes includes the terminating zero, so a longer name that merely starts with
  // "kernel" is refused.
  if (be32(hdr) != 1 || be32(hdr + 4) != 1 || hdr[8] != 0xff || hdr[9] != 0xff || memcmp(hdr + 10, "kernel", 7))
    return -EINVAL;
  size_t rootfs_offset;
  // Starts one erase block in, since the header and kernel occupy the first. Without a root file
  // system the parse fails and not even "kernel" is created.
  err = mtd_find_rootfs_from(master, master->erasesize, static_cast<size_t>(master->size), &rootfs_offset, nullptr);
  if (err)
    return err;
  auto *parts = static_cast<mtd_partition *>(kzalloc(2 * sizeof(mtd_partition), GFP_KERNEL));
  if (!parts)
    return -ENOMEM;
  parts[0].name = "kernel";
  parts[0].offset = 0;
  // The kernel runs up to the root file system, padding included, so the two entries cover the
  // whole area without gap or overlap.
  parts[0].size = rootfs_offset;
  parts[1].name = "rootfs";
  parts[1].offset = rootfs_offset;
  parts[1].size = master->size - rootfs_offset;
  *pparts = parts;
  return 2;
}

const char *const minor_compat[] = {"quenholt,minor", nullptr};

mtd_part_parser mtdsplit_squashfs_parser = {
    .name = "squashfs-split", .parse_fn = mtdsplit_parse_squashfs, .type = MTD_PARSER_TYPE_ROOTFS};
mtd_part_parser mtdsplit_minor_parser = {.name = "minor-fw",
                                         .of_match_table = minor_compat,
                                         .parse_fn = mtdsplit_parse_minor,
                                         .type = MTD_PARSER_TYPE_FIRMWARE};

}  // namespace

__init int mtdsplit_squashfs_init() { return register_mtd_parser(&mtdsplit_squashfs_parser); }
__init int mtdsplit_minor_init() { return register_mtd_parser(&mtdsplit_minor_parser); }

#if defined(ZAVIK_TARGET)
// After the block layer's start-up, before any flash driver.
__define_initcall_ordered(mtdsplit_squashfs_init, 4, "416");
__define_initcall_ordered(mtdsplit_minor_init, 4, "417");
#endif

}  // namespace zavik
