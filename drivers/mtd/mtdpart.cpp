// Flash partitions: each partition is an MTD device that forwards to its
// parent at a fixed offset. Placement of table rows, the parser registry,
// the split hook that runs the firmware splitters on "rootfs" and
// "firmware", run-time adding and deleting, and erases of partitions whose
// ends are not on the parent's erase blocks.
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>
#include <asm/page.h>

namespace zavik {

namespace {

struct mtd_part {
  mtd_info mtd;
  mtd_info *parent;
  u64 offset;
  list_head list;
};

LIST_HEAD(mtd_partitions);
DEFINE_MUTEX(mtd_partitions_mutex);
LIST_HEAD(part_parsers);
bool rootfs_found;

u32 mod32(u64 n, u32 d) {
  u32 rem;
  (void)div_u64_rem(n, d, &rem);
  return rem;
}

bool device_is_registered_mtd(const mtd_info *mtd) { return mtd->dev.kobj.state_in_sysfs; }

mtd_part *mtd_to_part(const mtd_info *mtd) { return container_of(const_cast<mtd_info *>(mtd), mtd_part, mtd); }

bool is_part(const mtd_info *mtd) {
  mtd_part *p;
  list_for_each_entry(p, &mtd_partitions, list) if (&p->mtd == mtd) return true;
  return false;
}

void free_partition(mtd_part *p) {
  kfree(const_cast<char *>(p->mtd.name));
  kfree(p);
}

u64 absolute_offset(mtd_info *mtd) {
  u64 ofs = 0;
  while (is_part(mtd)) {
    ofs += mtd_to_part(mtd)->offset;
    mtd = mtd_to_part(mtd)->parent;
  }
  return ofs;
}

// ---- Forwarding slots -----------------------------------------------------------

int part_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  mtd_part *part = mtd_to_part(mtd);
  mtd_ecc_stats stats = part->parent->ecc_stats;
  int res = part->parent->_read(part->parent, from + static_cast<s64>(part->offset), len, retlen, buf);
  if (res == -EBADMSG)
    mtd->ecc_stats.failed += part->parent->ecc_stats.failed - stats.failed;
  else
    mtd->ecc_stats.corrected += part->parent->ecc_stats.corrected - stats.corrected;
  return res;
}

int part_point(mtd_info *mtd, s64 from, size_t len, size_t *retlen, void **virt, u64 *phys) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_point(part->parent, from + static_cast<s64>(part->offset), len, retlen, virt, phys);
}

int part_unpoint(mtd_info *mtd, s64 from, size_t len) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_unpoint(part->parent, from + static_cast<s64>(part->offset), len);
}

unsigned long part_get_unmapped_area(mtd_info *mtd, unsigned long len, unsigned long offset, unsigned long flags) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_get_unmapped_area(part->parent, len, offset + static_cast<unsigned long>(part->offset), flags);
}

int part_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  mtd_part *part = mtd_to_part(mtd);
  if (from < 0 || static_cast<u64>(from) >= mtd->size)
    return -EINVAL;
  if (ops->datbuf && static_cast<u64>(from) + ops->len > mtd->size)
    return -EINVAL;
  if (ops->oobbuf) {
    u64 pages = div_u64(mtd->size - static_cast<u64>(from), mtd->writesize);
    u64 len = pages * (ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize);
    if (ops->ooboffs + ops->ooblen > len)
      return -EINVAL;
  }
  int res = part->parent->_read_oob(part->parent, from + static_cast<s64>(part->offset), ops);
  if (res == -EUCLEAN)
    mtd->ecc_stats.corrected++;
  if (res == -EBADMSG)
    mtd->ecc_stats.failed++;
  return res;
}

int part_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  mtd_part *part = mtd_to_part(mtd);
  if (to < 0 || static_cast<u64>(to) >= mtd->size)
    return -EINVAL;
  if (ops->datbuf && static_cast<u64>(to) + ops->len > mtd->size)
    return -EINVAL;
  return part->parent->_write_oob(part->parent, to + static_cast<s64>(part->offset), ops);
}

int part_read_user_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  mtd_info *p = mtd_to_part(mtd)->parent;
  return p->_read_user_prot_reg(p, from, len, retlen, buf);
}
int part_get_user_prot_info(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf) {
  mtd_info *p = mtd_to_part(mtd)->parent;
  return p->_get_user_prot_info(p, len, retlen, buf);
}
int part_read_fact_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  mtd_info *p = mtd_to_part(mtd)->parent;
  return p->_read_fact_prot_reg(p, from, len, retlen, buf);
}
int part_get_fact_prot_info(mtd_info *mtd, size_t len, size_t *retlen, otp_info *buf) {
  mtd_info *p = mtd_to_part(mtd)->parent;
  return p->_get_fact_prot_info(p, len, retlen, buf);
}
int part_write_user_prot_reg(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  mtd_info *p = mtd_to_part(mtd)->parent;
  return p->_write_user_prot_reg(p, from, len, retlen, buf);
}
int part_lock_user_prot_reg(mtd_info *mtd, s64 from, size_t len) {
  mtd_info *p = mtd_to_part(mtd)->parent;
  return p->_lock_user_prot_reg(p, from, len);
}

int part_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_write(part->parent, to + static_cast<s64>(part->offset), len, retlen, buf);
}

int part_panic_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_panic_write(part->parent, to + static_cast<s64>(part->offset), len, retlen, buf);
}

int part_writev(mtd_info *mtd, const kvec *vecs, unsigned long count, s64 to, size_t *retlen) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_writev(part->parent, vecs, count, to + static_cast<s64>(part->offset), retlen);
}

int part_erase(mtd_info *mtd, erase_info *instr) {
  mtd_part *part = mtd_to_part(mtd);
  mtd_info *parent = part->parent;
  instr->partial_start = false;
  if (mtd->flags & MTD_ERASE_PARTIAL) {
    size_t readlen = 0;
    instr->erase_buf = static_cast<u8 *>(kmalloc(parent->erasesize, GFP_ATOMIC));
    if (!instr->erase_buf)
      return -ENOMEM;
    u64 mtd_ofs = part->offset + instr->addr;
    instr->erase_buf_ofs = mod32(mtd_ofs, parent->erasesize);
    int ret;
    if (instr->erase_buf_ofs > 0) {
      instr->addr -= instr->erase_buf_ofs;
      ret = mtd_read(parent, static_cast<s64>(instr->addr + part->offset), parent->erasesize, &readlen,
                     instr->erase_buf);
      instr->len += instr->erase_buf_ofs;
      instr->partial_start = true;
    } else {
      mtd_ofs = part->offset + mtd->size;
      instr->erase_buf_ofs = parent->erasesize - mod32(mtd_ofs, parent->erasesize);
      if (instr->erase_buf_ofs > 0) {
        instr->len += instr->erase_buf_ofs;
        ret = mtd_read(parent, static_cast<s64>(part->offset + instr->addr + instr->len - parent->erasesize),
                       parent->erasesize, &readlen, instr->erase_buf);
      } else {
        ret = 0;
      }
    }
    if (ret < 0) {
      kfree(instr->erase_buf);
      instr->erase_buf = nullptr;
      return ret;
    }
  }
  instr->addr += part->offset;
  const u64 passed = instr->addr;
  int ret = parent->_erase(parent, instr);
  if (ret) {
    // A driver that failed may already have completed the request: the
    // completion then translated the addresses back and freed the saved
    // block, so only what it has not done is done here.
    bool completed = (mtd->flags & MTD_ERASE_PARTIAL) ? !instr->erase_buf : instr->addr != passed;
    if (!completed) {
      if (instr->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
        instr->fail_addr -= part->offset;
      instr->addr -= part->offset;
    }
    if (mtd->flags & MTD_ERASE_PARTIAL) {
      kfree(instr->erase_buf);
      instr->erase_buf = nullptr;
    }
  }
  return ret;
}

int part_lock(mtd_info *mtd, s64 ofs, u64 len) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_lock(part->parent, ofs + static_cast<s64>(part->offset), len);
}

int part_unlock(mtd_info *mtd, s64 ofs, u64 len) {
  mtd_part *part = mtd_to_part(mtd);
  ofs += static_cast<s64>(part->offset);
  if (mtd->flags & MTD_ERASE_PARTIAL) {
    u32 es = part->parent->erasesize;
    ofs -= mod32(static_cast<u64>(ofs), es);
    len = (div_u64(len, es) + 1) * es;
  }
  return part->parent->_unlock(part->parent, ofs, len);
}

int part_is_locked(mtd_info *mtd, s64 ofs, u64 len) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_is_locked(part->parent, ofs + static_cast<s64>(part->offset), len);
}

void part_sync(mtd_info *mtd) {
  mtd_part *part = mtd_to_part(mtd);
  part->parent->_sync(part->parent);
}

int part_suspend(mtd_info *mtd) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_suspend(part->parent);
}

void part_resume(mtd_info *mtd) {
  mtd_part *part = mtd_to_part(mtd);
  part->parent->_resume(part->parent);
}

int part_block_isreserved(mtd_info *mtd, s64 ofs) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_block_isreserved(part->parent, ofs + static_cast<s64>(part->offset));
}

int part_block_isbad(mtd_info *mtd, s64 ofs) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_block_isbad(part->parent, ofs + static_cast<s64>(part->offset));
}

int part_block_markbad(mtd_info *mtd, s64 ofs) {
  mtd_part *part = mtd_to_part(mtd);
  int res = part->parent->_block_markbad(part->parent, ofs + static_cast<s64>(part->offset));
  if (!res)
    mtd->ecc_stats.badblocks++;
  return res;
}

int part_max_bad_blocks(mtd_info *mtd, s64 ofs, size_t len) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_max_bad_blocks(part->parent, ofs + static_cast<s64>(part->offset), len);
}

int part_get_device(mtd_info *mtd) {
  mtd_part *part = mtd_to_part(mtd);
  return part->parent->_get_device(part->parent);
}

void part_put_device(mtd_info *mtd) {
  mtd_part *part = mtd_to_part(mtd);
  part->parent->_put_device(part->parent);
}

int part_ooblayout_ecc(mtd_info *mtd, int section, mtd_oob_region *region) {
  return mtd_ooblayout_ecc(mtd_to_part(mtd)->parent, section, region);
}
int part_ooblayout_free(mtd_info *mtd, int section, mtd_oob_region *region) {
  return mtd_ooblayout_free(mtd_to_part(mtd)->parent, section, region);
}
const mtd_ooblayout_ops part_ooblayout_ops = {part_ooblayout_ecc, part_ooblayout_free};

// ---- Creating partitions ---------------------------------------------------------

mtd_part *allocate_partition(mtd_info *parent, const mtd_partition *part, int partno, u64 cur_offset) {
  u64 parent_size = parent->size;
  u32 wr_alignment = (parent->flags & MTD_NO_ERASE) ? parent->writesize : parent->erasesize;

  auto *slave = static_cast<mtd_part *>(kzalloc(sizeof(mtd_part), GFP_KERNEL));
  char *name = kstrdup(part->name, GFP_KERNEL);
  if (!name || !slave) {
    pr_err("memory allocation error while creating partitions for \"%s\"\n", parent->name);
    kfree(name);
    kfree(slave);
    return static_cast<mtd_part *>(ERR_PTR(-ENOMEM));
  }

  mtd_info &m = slave->mtd;
  m.type = parent->type;
  m.flags = parent->orig_flags & ~part->mask_flags;
  m.orig_flags = m.flags;
  m.size = part->size;
  m.writesize = parent->writesize;
  m.writebufsize = parent->writebufsize;
  m.oobsize = parent->oobsize;
  m.oobavail = parent->oobavail;
  m.subpage_sft = parent->subpage_sft;
  m.pairing = parent->pairing;
  m.name = name;
  m.owner = parent->owner;
  m.dev.parent = is_part(parent) ? &parent->dev : parent->dev.parent;
  m.dev.of_node = part->of_node;

  m._read = part_read;
  m._write = part_write;
  if (parent->_panic_write)
    m._panic_write = part_panic_write;
  if (parent->_point && parent->_unpoint) {
    m._point = part_point;
    m._unpoint = part_unpoint;
  }
  if (parent->_get_unmapped_area)
    m._get_unmapped_area = part_get_unmapped_area;
  if (parent->_read_oob)
    m._read_oob = part_read_oob;
  if (parent->_write_oob)
    m._write_oob = part_write_oob;
  if (parent->_read_user_prot_reg)
    m._read_user_prot_reg = part_read_user_prot_reg;
  if (parent->_read_fact_prot_reg)
    m._read_fact_prot_reg = part_read_fact_prot_reg;
  if (parent->_write_user_prot_reg)
    m._write_user_prot_reg = part_write_user_prot_reg;
  if (parent->_lock_user_prot_reg)
    m._lock_user_prot_reg = part_lock_user_prot_reg;
  if (parent->_get_user_prot_info)
    m._get_user_prot_info = part_get_user_prot_info;
  if (parent->_get_fact_prot_info)
    m._get_fact_prot_info = part_get_fact_prot_info;
  if (parent->_sync)
    m._sync = part_sync;
  if (!partno && !device_is_registered_mtd(parent) && parent->_suspend && parent->_resume) {
    m._suspend = part_suspend;
    m._resume = part_resume;
  }
  if (parent->_writev)
    m._writev = part_writev;
  if (parent->_lock)
    m._lock = part_lock;
  if (parent->_unlock)
    m._unlock = part_unlock;
  if (parent->_is_locked)
    m._is_locked = part_is_locked;
  if (parent->_block_isreserved)
    m._block_isreserved = part_block_isreserved;
  if (parent->_block_isbad)
    m._block_isbad = part_block_isbad;
  if (parent->_block_markbad)
    m._block_markbad = part_block_markbad;
  if (parent->_max_bad_blocks)
    m._max_bad_blocks = part_max_bad_blocks;
  if (parent->_get_device)
    m._get_device = part_get_device;
  if (parent->_put_device)
    m._put_device = part_put_device;
  m._erase = part_erase;

  slave->parent = parent;
  slave->offset = part->offset;

  if (slave->offset == MTDPART_OFS_APPEND) {
    slave->offset = cur_offset;
  } else if (slave->offset == MTDPART_OFS_NXTBLK) {
    u64 tmp = cur_offset;
    slave->offset = cur_offset;
    u32 rem = mod32(tmp, wr_alignment);
    if (rem) {
      slave->offset += wr_alignment - rem;
      pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno, static_cast<unsigned long long>(cur_offset),
                static_cast<unsigned long long>(slave->offset));
    }
  } else if (slave->offset == MTDPART_OFS_RETAIN) {
    slave->offset = cur_offset;
    if (parent_size - slave->offset >= m.size) {
      m.size = parent_size - slave->offset - m.size;
    } else {
      pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", part->name,
             static_cast<unsigned long long>(parent_size - slave->offset),
             static_cast<unsigned long long>(m.size));
      slave->offset = 0;
      m.size = 0;
      goto out_register;
    }
  }
  if (m.size == MTDPART_SIZ_FULL)
    m.size = parent_size - slave->offset;

  pr_notice("0x%012llx-0x%012llx : \"%s\"\n", static_cast<unsigned long long>(slave->offset),
            static_cast<unsigned long long>(slave->offset + m.size), m.name);

  if (slave->offset >= parent_size) {
    slave->offset = 0;
    m.size = 0;
    pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", part->name);
    goto out_register;
  }
  if (slave->offset + m.size > parent_size) {
    m.size = parent_size - slave->offset;
    pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n", part->name,
            parent->name, static_cast<unsigned long long>(m.size));
  }

  if (parent->numeraseregions > 1) {
    int i, max = parent->numeraseregions;
    u64 end = slave->offset + m.size;
    mtd_erase_region_info *regions = parent->eraseregions;
    for (i = 0; i < max && regions[i].offset <= slave->offset; i++) {
    }
    if (i > 0)
      i--;
    for (; i < max && regions[i].offset < end; i++) {
      if (m.erasesize < regions[i].erasesize)
        m.erasesize = regions[i].erasesize;
    }
    BUG_ON(m.erasesize == 0);
  } else {
    m.erasesize = parent->erasesize;
  }

  if (!(m.flags & MTD_NO_ERASE))
    wr_alignment = m.erasesize;

  {
    // An end inside an erase block is erased by saving the rest of the block,
    // which only works for a partition within one block; a larger one becomes
    // read-only, and the log says which and why.
    const u64 start = absolute_offset(parent) + slave->offset, end = start + m.size;
    const struct {
      const char *which;
      u64 at;
    } ends[] = {{"starts", start}, {"ends", end}};
    for (const auto &e : ends) {
      if (!(m.flags & MTD_WRITEABLE) || !mod32(e.at, wr_alignment))
        continue;
      m.flags |= MTD_ERASE_PARTIAL;
      if (static_cast<u32>(m.size) > parent->erasesize) {
        m.flags &= ~MTD_WRITEABLE;
        pr_notice("mtd: \"%s\" %s at %#llx, inside a %#x-byte erase block, and is larger than one block: read-only\n",
                  m.name, e.which, static_cast<unsigned long long>(e.at), wr_alignment);
      } else {
        m.erasesize = static_cast<u32>(m.size);
      }
    }
  }

  // A parent without an OOB layout gives its partitions none either.
  if (parent->ooblayout)
    m.ooblayout = &part_ooblayout_ops;
  m.ecc_step_size = parent->ecc_step_size;
  m.ecc_strength = parent->ecc_strength;
  m.bitflip_threshold = parent->bitflip_threshold;

  if (parent->_block_isbad && m.erasesize) {
    for (u64 offs = 0; offs < m.size; offs += m.erasesize) {
      if (mtd_block_isreserved(parent, static_cast<s64>(offs + slave->offset)))
        m.ecc_stats.bbtblocks++;
      else if (mtd_block_isbad(parent, static_cast<s64>(offs + slave->offset)))
        m.ecc_stats.badblocks++;
    }
  }

out_register:
  return slave;
}

ssize_t offset_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lld\n", static_cast<long long>(mtd_to_part(dev_to_mtd(dev))->offset));
}
device_attribute dev_attr_offset = {{"offset", 0444}, offset_show, nullptr};

void add_part_attrs(mtd_part *p) {
  int ret = device_create_file(&p->mtd.dev, &dev_attr_offset);
  if (ret)
    pr_warn("mtd: failed to create partition attrs, err=%d\n", ret);
}

void run_parsers_by_type(mtd_part *slave, int type);

void split_hook(mtd_part *part) {
  if (rootfs_found)
    return;
  if (!strcmp(part->mtd.name, "rootfs")) {
    run_parsers_by_type(part, MTD_PARSER_TYPE_ROOTFS);
    rootfs_found = true;
  }
  if (!strcmp(part->mtd.name, "firmware"))
    run_parsers_by_type(part, MTD_PARSER_TYPE_FIRMWARE);
}

bool parser_get(mtd_part_parser *p) { return try_module_get(p->owner) || !p->owner; }
void parser_put(mtd_part_parser *p) { module_put(p->owner); }

void run_parsers_by_type(mtd_part *slave, int type) {
  mtd_part_parser *p;
  list_for_each_entry(p, &part_parsers, list) {
    if (p->type != type || !parser_get(p))
      continue;
    const mtd_partition *parts = nullptr;
    int nr_parts = p->parse_fn(&slave->mtd, &parts, nullptr);
    parser_put(p);
    if (nr_parts <= 0)
      continue;
    if (!parts) {
      pr_warn("%s: %d partitions but no table\n", p->name, nr_parts);
      continue;
    }
    pr_notice("%d %s partitions found on MTD device %s\n", nr_parts, p->name, slave->mtd.name);
    for (int i = 0; i < nr_parts; i++)
      (void)mtd_add_partition(slave->parent, parts[i].name, static_cast<s64>(parts[i].offset + slave->offset),
                              static_cast<s64>(parts[i].size));
    p->cleanup(parts, nr_parts);
    break;
  }
}

int __mtd_del_partition(mtd_part *priv) {
  mtd_part *child, *next;
  // Sub-partitions first.
  list_for_each_entry_safe(child, next, &mtd_partitions, list) {
    if (child->parent == &priv->mtd) {
      int err = __mtd_del_partition(child);
      if (err)
        return err;
    }
  }
  device_remove_file(&priv->mtd.dev, &dev_attr_offset);
  int err = del_mtd_device(&priv->mtd);
  if (err)
    return err;
  list_del(&priv->list);
  free_partition(priv);
  return 0;
}

void plain_cleanup(const mtd_partition *parts, int) { kfree(const_cast<mtd_partition *>(parts)); }

mtd_part_parser *mtd_part_parser_get(const char *name) {
  mtd_part_parser *p;
  list_for_each_entry(p, &part_parsers, list) {
    if (!strcmp(p->name, name) && parser_get(p))
      return p;
  }
  return nullptr;
}

const char *const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};
const char *const default_subpartition_types[] = {"ofpart", nullptr};

}  // namespace

int mtd_is_partition(const mtd_info *mtd) {
  mutex_lock(&mtd_partitions_mutex);
  int ret = is_part(mtd) ? 1 : 0;
  mutex_unlock(&mtd_partitions_mutex);
  return ret;
}

mtd_info *mtdpart_get_master(const mtd_info *mtd) {
  if (!mtd_is_partition(mtd))
    return const_cast<mtd_info *>(mtd);
  return mtd_to_part(mtd)->parent;
}

u64 mtdpart_get_offset(const mtd_info *mtd) { return mtd_is_partition(mtd) ? mtd_to_part(mtd)->offset : 0; }

u64 mtd_get_device_size(const mtd_info *mtd) {
  while (mtd_is_partition(mtd))
    mtd = mtd_to_part(mtd)->parent;
  return mtd->size;
}

int mtd_add_partition(mtd_info *parent, const char *name, s64 offset, s64 length) {
  if (offset == -1 || offset == -2)
    return -EINVAL;
  if (length == 0)
    length = static_cast<s64>(parent->size) - offset;
  if (length <= 0)
    return -EINVAL;
  mtd_partition part = {name, static_cast<u64>(length), static_cast<u64>(offset), 0};
  mtd_part *n = allocate_partition(parent, &part, -1, static_cast<u64>(offset));
  if (IS_ERR(n))
    return PTR_ERR<int>(n);
  mutex_lock(&mtd_partitions_mutex);
  list_add(&n->list, &mtd_partitions);
  mutex_unlock(&mtd_partitions_mutex);
  int ret = add_mtd_device(&n->mtd);
  if (ret) {
    mutex_lock(&mtd_partitions_mutex);
    list_del(&n->list);
    mutex_unlock(&mtd_partitions_mutex);
    free_partition(n);
    return ret;
  }
  split_hook(n);
  add_part_attrs(n);
  return 0;
}

int mtd_del_partition(mtd_info *parent, int partno) {
  mtd_part *slave, *next;
  int ret = -EINVAL;
  mutex_lock(&mtd_partitions_mutex);
  list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
    if (slave->parent == parent && slave->mtd.index == partno) {
      ret = __mtd_del_partition(slave);
      break;
    }
  }
  mutex_unlock(&mtd_partitions_mutex);
  return ret;
}

int del_mtd_partitions(mtd_info *master) {
  mtd_part *slave, *next;
  int ret, err = 0;
  mutex_lock(&mtd_partitions_mutex);
  list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
    if (slave->parent == master) {
      ret = __mtd_del_partition(slave);
      if (ret < 0)
        err = ret;
    }
  }
  mutex_unlock(&mtd_partitions_mutex);
  return err;
}

int add_mtd_partitions(mtd_info *master, const mtd_partition *parts, int nbparts) {
  u64 cur_offset = 0;
  pr_notice("Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
  for (int i = 0; i < nbparts; i++) {
    mtd_part *slave = allocate_partition(master, parts + i, i, cur_offset);
    if (IS_ERR(slave)) {
      (void)del_mtd_partitions(master);
      return PTR_ERR<int>(slave);
    }
    mutex_lock(&mtd_partitions_mutex);
    list_add(&slave->list, &mtd_partitions);
    mutex_unlock(&mtd_partitions_mutex);
    int ret = add_mtd_device(&slave->mtd);
    if (ret) {
      mutex_lock(&mtd_partitions_mutex);
      list_del(&slave->list);
      mutex_unlock(&mtd_partitions_mutex);
      free_partition(slave);
      (void)del_mtd_partitions(master);
      return ret;
    }
    split_hook(slave);
    add_part_attrs(slave);
    (void)parse_mtd_partitions(&slave->mtd, parts[i].types, nullptr);
    cur_offset = slave->offset + slave->mtd.size;
  }
  return 0;
}

int __register_mtd_parser(mtd_part_parser *p, module *owner) {
  p->owner = owner;
  if (!p->cleanup)
    p->cleanup = plain_cleanup;
  list_add(&p->list, &part_parsers);
  return 0;
}

void deregister_mtd_parser(mtd_part_parser *p) { list_del(&p->list); }

int parse_mtd_partitions(mtd_info *master, const char *const *types, void *data) {
  int ret, err = 0;
  if (!types)
    types = mtd_is_partition(master) ? default_subpartition_types : default_mtd_part_types;
  for (; *types; types++) {
    const char *name = *types;
    void *pdata = data;
    if (!strcmp(name, "ofpart")) {
      name = "fixed-partitions";
      pdata = nullptr;
    }
    mtd_part_parser *parser = mtd_part_parser_get(name);
    if (!parser && !__request_module(true, "%s", name))
      parser = mtd_part_parser_get(name);
    if (!parser)
      continue;
    const mtd_partition *parts = nullptr;
    ret = parser->parse_fn(master, &parts, pdata);
    if (ret > 0) {
      pr_notice("%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
      int reg = add_mtd_partitions(master, parts, ret);
      parser->cleanup(parts, ret);
      parser_put(parser);
      return reg ? reg : ret;
    }
    parser_put(parser);
    if (ret < 0 && !err)
      err = ret;
  }
  return err;
}

// Every driver's erase ends here: a partition's saved bytes are written
// back and the addresses translated before the caller's callback runs.
void mtd_erase_callback(erase_info *instr) {
  mtd_info *mtd = instr->mtd;
  if (mtd && mtd->_erase == part_erase && is_part(mtd)) {
    mtd_part *part = mtd_to_part(mtd);
    if ((mtd->flags & MTD_ERASE_PARTIAL) && instr->erase_buf) {
      size_t wrlen = 0;
      if (instr->partial_start) {
        (void)part->parent->_write(part->parent, static_cast<s64>(instr->addr), instr->erase_buf_ofs, &wrlen,
                                   instr->erase_buf);
        instr->addr += instr->erase_buf_ofs;
      } else {
        instr->len -= instr->erase_buf_ofs;
        (void)part->parent->_write(part->parent, static_cast<s64>(instr->addr + instr->len), instr->erase_buf_ofs,
                                   &wrlen, instr->erase_buf + part->parent->erasesize - instr->erase_buf_ofs);
      }
      kfree(instr->erase_buf);
      instr->erase_buf = nullptr;
    }
    if (instr->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
      instr->fail_addr -= part->offset;
    instr->addr -= part->offset;
  }
  if (instr->callback)
    instr->callback(instr);
}

}  // namespace zavik
