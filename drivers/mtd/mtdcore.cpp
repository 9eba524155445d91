// The MTD core: the checked wrappers around a flash device's operation
// slots, the registry of devices (mtdN, mtdNro) and of their users,
// references, /proc/mtd, the sysfs attributes of class "mtd", the reboot
// hook and the rule that makes the first device named "rootfs" the root.
#include <zavik/backing-dev.h>
#include <zavik/bug.h>
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kdev_t.h>
#include <zavik/module.h>
#include <zavik/mount_root.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/reboot.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>
#include <asm/page.h>

namespace zavik {

DEFINE_MUTEX(mtd_table_mutex);
backing_dev_info *mtd_bdi;  // shared by super blocks on MTD devices

namespace {

DEFINE_IDR(mtd_idr);
LIST_HEAD(mtd_notifiers);
dentry *dfs_dir_mtd;

bool device_is_registered(const device *dev) { return dev->kobj.state_in_sysfs; }
bool is_power_of_2(u32 n) { return n && !(n & (n - 1)); }

bool range_bad(const mtd_info *mtd, s64 ofs, u64 len) {
  return ofs < 0 || static_cast<u64>(ofs) >= mtd->size || len > mtd->size - static_cast<u64>(ofs);
}

// A read result turned into the caller's answer: bit-flip counts become 0 or -EUCLEAN.
int bitflip_result(const mtd_info *mtd, int ret) {
  if (ret < 0)
    return ret;
  if (mtd->ecc_strength == 0)
    return 0;
  return static_cast<unsigned>(ret) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

}  // namespace

// ---- Checked wrappers ----------------------------------------------------------

int mtd_erase(mtd_info *mtd, erase_info *instr) {
  if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr)
    return -EINVAL;
  if (!(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  instr->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
  if (!instr->len) {
    instr->state = MTD_ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
  }
  return mtd->_erase(mtd, instr);
}

int mtd_point(mtd_info *mtd, s64 from, size_t len, size_t *retlen, void **virt, u64 *phys) {
  *retlen = 0;
  *virt = nullptr;
  if (phys)
    *phys = 0;
  if (!mtd->_point)
    return -EOPNOTSUPP;
  if (range_bad(mtd, from, len))
    return -EINVAL;
  if (!len)
    return 0;
  return mtd->_point(mtd, from, len, retlen, virt, phys);
}

int mtd_unpoint(mtd_info *mtd, s64 from, size_t len) {
  if (!mtd->_unpoint)
    return -EOPNOTSUPP;
  if (range_bad(mtd, from, len))
    return -EINVAL;
  if (!len)
    return 0;
  return mtd->_unpoint(mtd, from, len);
}

unsigned long mtd_get_unmapped_area(mtd_info *mtd, unsigned long len, unsigned long offset, unsigned long flags) {
  if (!mtd->_get_unmapped_area)
    return static_cast<unsigned long>(-EOPNOTSUPP);
  if (offset >= mtd->size || len > mtd->size - offset)
    return static_cast<unsigned long>(-EINVAL);
  return mtd->_get_unmapped_area(mtd, len, offset, flags);
}

int mtd_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (range_bad(mtd, from, len))
    return -EINVAL;
  if (!len)
    return 0;
  return bitflip_result(mtd, mtd->_read(mtd, from, len, retlen, buf));
}

int mtd_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  *retlen = 0;
  if (range_bad(mtd, to, len))
    return -EINVAL;
  if (!mtd->_write || !(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  if (!len)
    return 0;
  return mtd->_write(mtd, to, len, retlen, buf);
}

int mtd_panic_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  *retlen = 0;
  if (!mtd->_panic_write)
    return -EOPNOTSUPP;
  if (range_bad(mtd, to, len))
    return -EINVAL;
  if (!(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  if (!len)
    return 0;
  return mtd->_panic_write(mtd, to, len, retlen, buf);
}

int mtd_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  ops->retlen = ops->oobretlen = 0;
  if (!mtd->_read_oob)
    return -EOPNOTSUPP;
  return bitflip_result(mtd, mtd->_read_oob(mtd, from, ops));
}

int mtd_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  ops->retlen = ops->oobretlen = 0;
  if (!mtd->_write_oob)
    return -EOPNOTSUPP;
  if (!(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  return mtd->_write_oob(mtd, to, ops);
}

int mtd_get_fact_prot_info(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf) {
  if (!mtd->_get_fact_prot_info)
    return -EOPNOTSUPP;
  if (!len)
    return 0;
  return mtd->_get_fact_prot_info(mtd, len, retlen, buf);
}

int mtd_read_fact_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (!mtd->_read_fact_prot_reg)
    return -EOPNOTSUPP;
  if (!len)
    return 0;
  return mtd->_read_fact_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_get_user_prot_info(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf) {
  if (!mtd->_get_user_prot_info)
    return -EOPNOTSUPP;
  if (!len)
    return 0;
  return mtd->_get_user_prot_info(mtd, len, retlen, buf);
}

int mtd_read_user_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (!mtd->_read_user_prot_reg)
    return -EOPNOTSUPP;
  if (!len)
    return 0;
  return mtd->_read_user_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_info *mtd, s64 to, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (!mtd->_write_user_prot_reg)
    return -EOPNOTSUPP;
  if (!len)
    return 0;
  int ret = mtd->_write_user_prot_reg(mtd, to, len, retlen, buf);
  if (ret)
    return ret;
  return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(mtd_info *mtd, s64 from, size_t len) {
  if (!mtd->_lock_user_prot_reg)
    return -EOPNOTSUPP;
  if (!len)
    return 0;
  return mtd->_lock_user_prot_reg(mtd, from, len);
}

namespace {
int range_slot(mtd_info *mtd, int (*slot)(mtd_info *, s64, u64), s64 ofs, u64 len) {
  if (!slot)
    return -EOPNOTSUPP;
  if (range_bad(mtd, ofs, len))
    return -EINVAL;
  if (!len)
    return 0;
  return slot(mtd, ofs, len);
}
}  // namespace

int mtd_lock(mtd_info *mtd, s64 ofs, u64 len) { return range_slot(mtd, mtd->_lock, ofs, len); }
int mtd_unlock(mtd_info *mtd, s64 ofs, u64 len) { return range_slot(mtd, mtd->_unlock, ofs, len); }
int mtd_is_locked(mtd_info *mtd, s64 ofs, u64 len) { return range_slot(mtd, mtd->_is_locked, ofs, len); }

int mtd_block_isreserved(mtd_info *mtd, s64 ofs) {
  if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size)
    return -EINVAL;
  return mtd->_block_isreserved ? mtd->_block_isreserved(mtd, ofs) : 0;
}

int mtd_block_isbad(mtd_info *mtd, s64 ofs) {
  if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size)
    return -EINVAL;
  return mtd->_block_isbad ? mtd->_block_isbad(mtd, ofs) : 0;
}

int mtd_block_markbad(mtd_info *mtd, s64 ofs) {
  if (!mtd->_block_markbad)
    return -EOPNOTSUPP;
  if (ofs < 0 || static_cast<u64>(ofs) >= mtd->size)
    return -EINVAL;
  if (!(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  return mtd->_block_markbad(mtd, ofs);
}

int mtd_writev(mtd_info *mtd, const kvec *vecs, unsigned long count, s64 to, size_t *retlen) {
  *retlen = 0;
  if (!(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  if (mtd->_writev)
    return mtd->_writev(mtd, vecs, count, to, retlen);
  size_t total = 0;
  int ret = 0;
  for (unsigned long i = 0; i < count; i++) {
    if (!vecs[i].iov_len)
      continue;
    size_t thislen;
    ret = mtd_write(mtd, to, vecs[i].iov_len, &thislen, static_cast<const u8 *>(vecs[i].iov_base));
    total += thislen;
    if (ret || thislen != vecs[i].iov_len)
      break;
    to += static_cast<s64>(vecs[i].iov_len);
  }
  *retlen = total;
  return ret;
}

// ---- Pairing and OOB layout helpers ----------------------------------------------

int mtd_pairing_groups(mtd_info *mtd) { return mtd->pairing ? mtd->pairing->ngroups : 1; }

namespace {
int wunits_per_group(mtd_info *mtd) {
  return static_cast<int>((mtd->erasesize / mtd->writesize) / static_cast<u32>(mtd_pairing_groups(mtd)));
}
}  // namespace

int mtd_wunit_to_pairing_info(mtd_info *mtd, int wunit, mtd_pairing_info *info) {
  if (wunit < 0 || wunit >= wunits_per_group(mtd))
    return -EINVAL;
  if (mtd->pairing && mtd->pairing->get_info)
    return mtd->pairing->get_info(mtd, wunit, info);
  info->pair = wunit;
  info->group = 0;
  return 0;
}

int mtd_pairing_info_to_wunit(mtd_info *mtd, const mtd_pairing_info *info) {
  if (!info || info->pair < 0 || info->pair >= wunits_per_group(mtd) || info->group < 0 ||
      info->group >= mtd_pairing_groups(mtd))
    return -EINVAL;
  if (mtd->pairing && mtd->pairing->get_wunit)
    return mtd->pairing->get_wunit(mtd, info);
  return info->pair;
}

namespace {
using layout_fn = int (*)(mtd_info *, int, mtd_oob_region *);

int layout_call(mtd_info *mtd, int section, mtd_oob_region *region, bool ecc) {
  *region = {};
  if (!mtd || section < 0)
    return -EINVAL;
  if (!mtd->ooblayout)
    return -ENOTSUPP;
  layout_fn fn = ecc ? mtd->ooblayout->ecc : mtd->ooblayout->free;
  if (!fn)
    return -ENOTSUPP;
  return fn(mtd, section, region);
}

int count_bytes(mtd_info *mtd, bool ecc) {
  int sum = 0;
  for (int section = 0;; section++) {
    mtd_oob_region region;
    int ret = layout_call(mtd, section, &region, ecc);
    if (ret)
      return ret == -ERANGE ? sum : ret;
    sum += static_cast<int>(region.length);
  }
}

int find_region(mtd_info *mtd, int byte, int *sectionp, mtd_oob_region *region, bool ecc) {
  int pos = 0;
  for (int section = 0;; section++) {
    int ret = layout_call(mtd, section, region, ecc);
    if (ret)
      return ret;
    if (pos + static_cast<int>(region->length) > byte) {
      int skip = byte - pos;
      region->offset += static_cast<u32>(skip);
      region->length -= static_cast<u32>(skip);
      *sectionp = section;
      return 0;
    }
    pos += static_cast<int>(region->length);
  }
}

// Copies nbytes between a packed buffer and the OOB bytes of one kind of section.
int copy_bytes(mtd_info *mtd, u8 *packed, u8 *oob, int start, int nbytes, bool ecc, bool to_oob) {
  int section;
  mtd_oob_region region;
  int ret = find_region(mtd, start, &section, &region, ecc);
  while (!ret) {
    int cnt = min(nbytes, static_cast<int>(region.length));
    if (to_oob)
      memcpy(oob + region.offset, packed, static_cast<size_t>(cnt));
    else
      memcpy(packed, oob + region.offset, static_cast<size_t>(cnt));
    packed += cnt;
    nbytes -= cnt;
    if (!nbytes)
      break;
    ret = layout_call(mtd, ++section, &region, ecc);
  }
  return ret;
}
}  // namespace

int mtd_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *region) {
  return layout_call(mtd, section, region, true);
}
int mtd_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *region) {
  return layout_call(mtd, section, region, false);
}
int mtd_ooblayout_find_eccregion(mtd_info *mtd, int byte, int *section, mtd_oob_region *region) {
  return find_region(mtd, byte, section, region, true);
}
int mtd_ooblayout_get_eccbytes(mtd_info *mtd, u8 *eccbuf, const u8 *oobbuf, int start, int nbytes) {
  return copy_bytes(mtd, eccbuf, const_cast<u8 *>(oobbuf), start, nbytes, true, false);
}
int mtd_ooblayout_set_eccbytes(mtd_info *mtd, const u8 *eccbuf, u8 *oobbuf, int start, int nbytes) {
  return copy_bytes(mtd, const_cast<u8 *>(eccbuf), oobbuf, start, nbytes, true, true);
}
int mtd_ooblayout_get_databytes(mtd_info *mtd, u8 *databuf, const u8 *oobbuf, int start, int nbytes) {
  return copy_bytes(mtd, databuf, const_cast<u8 *>(oobbuf), start, nbytes, false, false);
}
int mtd_ooblayout_set_databytes(mtd_info *mtd, const u8 *databuf, u8 *oobbuf, int start, int nbytes) {
  return copy_bytes(mtd, const_cast<u8 *>(databuf), oobbuf, start, nbytes, false, true);
}
int mtd_ooblayout_count_freebytes(mtd_info *mtd) { return count_bytes(mtd, false); }
int mtd_ooblayout_count_eccbytes(mtd_info *mtd) { return count_bytes(mtd, true); }

// ---- sysfs ------------------------------------------------------------------------

namespace {

ssize_t type_show(device *dev, device_attribute *, char *buf) {
  static const char *const names[] = {"absent", "ram", "rom", "nor", "nand", nullptr, "dataflash", "ubi", "mlc-nand"};
  u8 type = dev_to_mtd(dev)->type;
  const char *name = type < ARRAY_SIZE(names) && names[type] ? names[type] : "unknown";
  return snprintf(buf, PAGE_SIZE, "%s\n", name);
}

#define MTD_ATTR_RO(attr_name, fmt, expr)                                   \
  ssize_t attr_name##_show(device *dev, device_attribute *, char *buf) {    \
    mtd_info *mtd = dev_to_mtd(dev);                                        \
    return snprintf(buf, PAGE_SIZE, fmt, expr);                             \
  }                                                                         \
  device_attribute dev_attr_##attr_name = {{#attr_name, 0444}, attr_name##_show, nullptr};

device_attribute dev_attr_type = {{"type", 0444}, type_show, nullptr};
MTD_ATTR_RO(flags, "0x%lx\n", static_cast<unsigned long>(mtd->flags))
MTD_ATTR_RO(size, "%llu\n", static_cast<unsigned long long>(mtd->size))
MTD_ATTR_RO(erasesize, "%lu\n", static_cast<unsigned long>(mtd->erasesize))
MTD_ATTR_RO(writesize, "%lu\n", static_cast<unsigned long>(mtd->writesize))
MTD_ATTR_RO(subpagesize, "%u\n", mtd->writesize >> mtd->subpage_sft)
MTD_ATTR_RO(oobsize, "%lu\n", static_cast<unsigned long>(mtd->oobsize))
MTD_ATTR_RO(numeraseregions, "%u\n", static_cast<unsigned>(mtd->numeraseregions))
MTD_ATTR_RO(name, "%s\n", mtd->name)
MTD_ATTR_RO(ecc_strength, "%u\n", mtd->ecc_strength)
MTD_ATTR_RO(ecc_step_size, "%u\n", mtd->ecc_step_size)
MTD_ATTR_RO(corrected_bits, "%u\n", mtd->ecc_stats.corrected)
MTD_ATTR_RO(ecc_failures, "%u\n", mtd->ecc_stats.failed)
MTD_ATTR_RO(bad_blocks, "%u\n", mtd->ecc_stats.badblocks)
MTD_ATTR_RO(bbt_blocks, "%u\n", mtd->ecc_stats.bbtblocks)

ssize_t bitflip_threshold_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->bitflip_threshold);
}
ssize_t bitflip_threshold_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned value;
  int ret = kstrtouint(buf, 0, &value);
  if (ret)
    return ret;
  dev_to_mtd(dev)->bitflip_threshold = value;
  return static_cast<ssize_t>(count);
}
device_attribute dev_attr_bitflip_threshold = {{"bitflip_threshold", 0644}, bitflip_threshold_show,
                                               bitflip_threshold_store};

attribute *mtd_attrs[] = {
    &dev_attr_type.attr,          &dev_attr_flags.attr,           &dev_attr_size.attr,
    &dev_attr_erasesize.attr,     &dev_attr_writesize.attr,       &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr,       &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
    &dev_attr_ecc_strength.attr,  &dev_attr_ecc_step_size.attr,   &dev_attr_corrected_bits.attr,
    &dev_attr_ecc_failures.attr,  &dev_attr_bad_blocks.attr,      &dev_attr_bbt_blocks.attr,
    &dev_attr_bitflip_threshold.attr, nullptr,
};
attribute_group mtd_group = {.attrs = mtd_attrs};
const attribute_group *mtd_groups[] = {&mtd_group, nullptr};

// The companion node mtdNro goes with the device.
void mtd_release(device *dev) {
  mtd_info *mtd = dev_to_mtd(dev);
  device_destroy(&mtd_class, MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<unsigned>(mtd->index) + 1));
}

const device_type mtd_devtype = {.name = "mtd", .groups = mtd_groups, .release = mtd_release};

int mtd_reboot_notify(notifier_block *n, unsigned long, void *) {
  mtd_info *mtd = container_of(n, mtd_info, reboot_notifier);
  mtd->_reboot(mtd);
  return NOTIFY_DONE;
}

}  // namespace

class_ mtd_class = {.name = "mtd", .owner = nullptr};

// ---- Registry -----------------------------------------------------------------------

int add_mtd_device(mtd_info *mtd) {
  if (mtd->dev.type) {
    WARN_ONCE(1, "MTD already registered\n");
    return -EEXIST;
  }
  BUG_ON(mtd->writesize == 0);
  mutex_lock(&mtd_table_mutex);
  int i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
  if (i < 0) {
    mutex_unlock(&mtd_table_mutex);
    return i;
  }
  mtd->index = i;
  mtd->usecount = 0;
  if (mtd->bitflip_threshold == 0)
    mtd->bitflip_threshold = mtd->ecc_strength;
  if (is_power_of_2(mtd->erasesize))
    mtd->erasesize_shift = static_cast<u32>(ffs(static_cast<int>(mtd->erasesize)) - 1);
  else
    mtd->erasesize_shift = 0;
  if (is_power_of_2(mtd->writesize))
    mtd->writesize_shift = static_cast<u32>(ffs(static_cast<int>(mtd->writesize)) - 1);
  else
    mtd->writesize_shift = 0;
  mtd->erasesize_mask = (1u << mtd->erasesize_shift) - 1;
  mtd->writesize_mask = (1u << mtd->writesize_shift) - 1;

  if ((mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_POWERUP_LOCK) && mtd->_unlock) {
    int error = mtd_unlock(mtd, 0, mtd->size);
    if (error && error != -EOPNOTSUPP)
      pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
  }

  mtd->dev.type = &mtd_devtype;
  mtd->dev.cls = &mtd_class;
  mtd->dev.devt = MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<unsigned>(i));
  (void)dev_set_name(&mtd->dev, "mtd%d", i);
  dev_set_drvdata(&mtd->dev, mtd);
  int error = device_register(&mtd->dev);
  if (error) {
    put_device(&mtd->dev);
    mtd->dev.type = nullptr;
    idr_remove(&mtd_idr, i);
    mutex_unlock(&mtd_table_mutex);
    return error;
  }
  if (dfs_dir_mtd && !IS_ERR(dfs_dir_mtd)) {
    dentry *dir = debugfs_create_dir(dev_name(&mtd->dev), dfs_dir_mtd);
    mtd->dfs_dir = IS_ERR(dir) ? nullptr : dir;
  }
  (void)device_create(&mtd_class, mtd->dev.parent, MKDEV(MTD_CHAR_MAJOR, 2 * static_cast<unsigned>(i) + 1), nullptr,
                      "mtd%dro", i);

  mtd_notifier *n;
  list_for_each_entry(n, &mtd_notifiers, list) n->add(mtd);
  mutex_unlock(&mtd_table_mutex);
  (void)try_module_get(mtd->owner);

  if (mtd->name && !strcmp(mtd->name, "rootfs") && root_device_number == 0) {
    pr_notice("mtd: device %d (%s) set to be root filesystem\n", mtd->index, mtd->name);
    root_device_number = MKDEV(MTD_BLOCK_MAJOR, static_cast<unsigned>(mtd->index));
  }
  return 0;
}

int del_mtd_device(mtd_info *mtd) {
  mutex_lock(&mtd_table_mutex);
  debugfs_remove_recursive(mtd->dfs_dir);
  mtd->dfs_dir = nullptr;
  int ret;
  if (idr_find(&mtd_idr, mtd->index) != mtd) {
    ret = -ENODEV;
  } else {
    mtd_notifier *n;
    list_for_each_entry(n, &mtd_notifiers, list) n->remove(mtd);
    if (mtd->usecount) {
      pr_notice("Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name, mtd->usecount);
      ret = -EBUSY;
    } else {
      int index = mtd->index;
      device_unregister(&mtd->dev);
      // The record is the driver's: it may be registered again.
      mtd->dev = device{};
      idr_remove(&mtd_idr, index);
      module_put(mtd->owner);
      ret = 0;
    }
  }
  mutex_unlock(&mtd_table_mutex);
  return ret;
}

int mtd_device_parse_register(mtd_info *mtd, const char *const *types, void *parser_data,
                              const mtd_partition *parts, int nr_parts) {
  if (mtd->dev.parent) {
    if (!mtd->owner && mtd->dev.parent->driver)
      mtd->owner = mtd->dev.parent->driver->owner;
    if (!mtd->name)
      mtd->name = dev_name(mtd->dev.parent);
  }
  mtd->orig_flags = mtd->flags;

  int ret = parse_mtd_partitions(mtd, types, parser_data);
  if (ret > 0)
    ret = 0;
  else if (nr_parts)
    ret = add_mtd_partitions(mtd, parts, nr_parts);
  else if (!device_is_registered(&mtd->dev))
    ret = add_mtd_device(mtd);
  else
    ret = 0;

  if (ret) {
    if (device_is_registered(&mtd->dev))
      (void)del_mtd_device(mtd);
    return ret;
  }
  if (mtd->_reboot) {
    if (mtd->reboot_notifier.notifier_call) {
      WARN_ONCE(1, "MTD already registered\n");
    } else {
      mtd->reboot_notifier.notifier_call = mtd_reboot_notify;
      (void)register_reboot_notifier(&mtd->reboot_notifier);
    }
  }
  return 0;
}

int mtd_device_unregister(mtd_info *master) {
  if (master->_reboot) {
    (void)unregister_reboot_notifier(&master->reboot_notifier);
    master->reboot_notifier.notifier_call = nullptr;
  }
  int err = del_mtd_partitions(master);
  if (err)
    return err;
  if (!device_is_registered(&master->dev))
    return 0;
  return del_mtd_device(master);
}

mtd_info *__mtd_next_device(int i) { return static_cast<mtd_info *>(idr_get_next(&mtd_idr, &i)); }

#define mtd_for_each_device(mtd) \
  for ((mtd) = __mtd_next_device(0); (mtd) != nullptr; (mtd) = __mtd_next_device((mtd)->index + 1))

void register_mtd_user(mtd_notifier *n) {
  mutex_lock(&mtd_table_mutex);
  list_add(&n->list, &mtd_notifiers);
  mtd_info *mtd;
  mtd_for_each_device(mtd) n->add(mtd);
  mutex_unlock(&mtd_table_mutex);
}

int unregister_mtd_user(mtd_notifier *n) {
  mutex_lock(&mtd_table_mutex);
  mtd_info *mtd;
  mtd_for_each_device(mtd) n->remove(mtd);
  list_del(&n->list);
  mutex_unlock(&mtd_table_mutex);
  return 0;
}

int __get_mtd_device(mtd_info *mtd) {
  if (!try_module_get(mtd->owner) && mtd->owner)
    return -ENODEV;
  if (mtd->_get_device) {
    int err = mtd->_get_device(mtd);
    if (err) {
      module_put(mtd->owner);
      return err;
    }
  }
  mtd->usecount++;
  return 0;
}

mtd_info *get_mtd_device(mtd_info *mtd, int num) {
  mutex_lock(&mtd_table_mutex);
  mtd_info *ret = nullptr;
  if (num == -1) {
    mtd_info *other;
    mtd_for_each_device(other) if (other == mtd) ret = mtd;
  } else if (num >= 0) {
    ret = static_cast<mtd_info *>(idr_find(&mtd_idr, num));
    if (mtd && mtd != ret)
      ret = nullptr;
  }
  int err = -ENODEV;
  if (ret) {
    err = __get_mtd_device(ret);
    if (err)
      ret = nullptr;
  }
  mutex_unlock(&mtd_table_mutex);
  return ret ? ret : static_cast<mtd_info *>(ERR_PTR(err));
}

namespace {
// The first registered device that matches, taken under the mutex.
template <typename Match>
mtd_info *get_first_matching(Match &&match) {
  mutex_lock(&mtd_table_mutex);
  mtd_info *mtd, *found = nullptr;
  mtd_for_each_device(mtd) {
    if (match(mtd)) {
      found = mtd;
      break;
    }
  }
  int err = -ENODEV;
  if (found) {
    err = __get_mtd_device(found);
    if (err)
      found = nullptr;
  }
  mutex_unlock(&mtd_table_mutex);
  return found ? found : static_cast<mtd_info *>(ERR_PTR(err));
}
}  // namespace

mtd_info *get_mtd_device_nm(const char *name) {
  return get_first_matching([name](mtd_info *m) { return m->name && !strcmp(name, m->name); });
}

mtd_info *get_mtd_device_by_node(void *node) {
  return get_first_matching([node](mtd_info *m) { return node && m->dev.of_node == node; });
}

void __put_mtd_device(mtd_info *mtd) {
  --mtd->usecount;
  BUG_ON(mtd->usecount < 0);
  if (mtd->_put_device)
    mtd->_put_device(mtd);
  module_put(mtd->owner);
}

void put_mtd_device(mtd_info *mtd) {
  mutex_lock(&mtd_table_mutex);
  __put_mtd_device(mtd);
  mutex_unlock(&mtd_table_mutex);
}

void *mtd_kmalloc_up_to(const mtd_info *mtd, size_t *size) {
  const gfp_t flags = __GFP_NOWARN | __GFP_NORETRY;
  size_t min_alloc = max<size_t>(PAGE_SIZE, mtd->writesize);
  *size = min<size_t>(*size, 0x400000);
  while (*size > min_alloc) {
    void *kbuf = kmalloc(*size, flags);
    if (kbuf)
      return kbuf;
    *size >>= 1;
    *size = (*size + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
  }
  return kmalloc(*size, GFP_KERNEL);
}

// ---- /proc/mtd and start-up ---------------------------------------------------------

namespace {

int mtd_proc_show(seq_file *m, void *) {
  seq_puts(m, "dev:    size   erasesize  name\n");
  mutex_lock(&mtd_table_mutex);
  mtd_info *mtd;
  mtd_for_each_device(mtd) {
    seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, static_cast<unsigned long long>(mtd->size),
               mtd->erasesize, mtd->name);
  }
  mutex_unlock(&mtd_table_mutex);
  return 0;
}

int mtd_proc_open(inode *, file *f) { return single_open(f, mtd_proc_show, nullptr); }

const file_operations mtd_proc_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = mtd_proc_open, .release = single_release};

#if defined(ZAVIK_TARGET)
// Start-up: the host tests register the class themselves.
proc_dir_entry *proc_mtd;

__init int init_mtd() {
  int ret = class_register(&mtd_class);
  if (ret)
    goto err_reg;
  mtd_bdi = bdi_alloc(GFP_KERNEL);
  if (!mtd_bdi) {
    ret = -ENOMEM;
    goto err_bdi;
  }
  mtd_bdi->name = "mtd";
  ret = bdi_register(mtd_bdi, "%.28s-0", "mtd");
  if (ret) {
    bdi_put(mtd_bdi);
    goto err_bdi;
  }
  proc_mtd = proc_create("mtd", 0, nullptr, &mtd_proc_ops);
  ret = init_mtdchar();
  if (ret)
    goto out_procfs;
  dfs_dir_mtd = debugfs_create_dir("mtd", nullptr);
  return 0;

out_procfs:
  if (proc_mtd)
    remove_proc_entry("mtd", nullptr);
  bdi_unregister(mtd_bdi);
  bdi_put(mtd_bdi);
err_bdi:
  class_unregister(&mtd_class);
err_reg:
  pr_err("Error registering mtd class or bdi: %d\n", ret);
  return ret;
}

}  // namespace

// After the block schedulers, before the flash drivers.
__define_initcall_ordered(init_mtd, 6, "422");
#else
}  // namespace
#endif

}  // namespace zavik
