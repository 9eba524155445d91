// Concatenation: several MTD devices of one kind joined into one larger
// virtual device; every operation is split at the members' boundaries and
// forwarded through the checked wrappers.
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mtd/concat.h>
#include <zavik/mtd/mtd.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

// The public mtd_info is embedded, so concat_of can get from the pointer other code holds back to
// this structure. The member array lies directly behind it in the same allocation.
struct mtd_concat {
  mtd_info mtd;
  int num_subdev;
  mtd_info **subdev;
};

// Valid only for an mtd_info created by mtd_concat_create; for any other device the computed
// address would be meaningless.
mtd_concat *concat_of(mtd_info *mtd) { return container_of(mtd, mtd_concat, mtd); }

// The member holding offset *ofs, which becomes relative to it; NULL past the end.
mtd_info *member_at(mtd_concat *concat, u64 *ofs) {
  // With two members of 8 MiB, offset 10 MiB skips the first and becomes 2 MiB in the second. The
  // offset is changed even when NULL is returned, so callers pass a copy.
  for (int i = 0; i < concat->num_subdev; i++) {
    if (*ofs < concat->subdev[i]->size)
      return concat->subdev[i];
    *ofs -= concat->subdev[i]->size;
  }
  return nullptr;
}

// Remainder of a 64-bit address by a 32-bit size through the math64 helper. The divisor must not
// be zero.
u32 mod32(u64 n, u32 d) {
  u32 rem;
  (void)div_u64_rem(n, d, &rem);
  return rem;
}

// Walks the members, reducing the offset until it falls inside one, then reads up to that member's
// end and goes on with the next. *retlen is added to, never set, so it has to be zero on entry.
int concat_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  mtd_concat *concat = concat_of(mtd);
  int ret = 0;
  u64 ofs = static_cast<u64>(from);
  for (int i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (ofs >= subdev->size) {
      ofs -= subdev->size;
      continue;
    }
    size_t size = len;
    // For 8 MiB members, a 3 MiB read at 7 MiB becomes 1 MiB from the first and 2 MiB from the
    // second.
    if (ofs + len > subdev->size)
      size = static_cast<size_t>(subdev->size - ofs);
    size_t retsize;
    int err = mtd_read(subdev, static_cast<s64>(ofs), size, &retsize, buf);
    // ECC reports do not stop the read, because the data was still delivered. An uncorrectable
    // error outranks a corrected one: -EBADMSG overwrites ret, while -EUCLEAN is stored only if
    // nothing was noted before.
    if (err == -EBADMSG) {
      mtd->ecc_stats.failed++;
      ret = err;
    } else if (err == -EUCLEAN) {
      mtd->ecc_stats.corrected++;
      if (!ret)
        ret = err;
    } else if (err) {
      return err;
    }
    *retlen += retsize;
    len -= size;
    if (!len)
      return ret;
    buf += size;
    // Every member after the first is read from its own start.
    ofs = 0;
  }
  // Reached when the members ran out before the length did, so the range went past the end of the
  // device.
  return -EINVAL;
}

// Splits like concat_read, but stops at the first error of any kind. The bytes a failing member
// reports are not added to *retlen, which then covers only the members completed before it.
int concat_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_concat *concat = concat_of(mtd);
  u64 ofs = static_cast<u64>(to);
  for (int i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (ofs >= subdev->size) {
      ofs -= subdev->size;
      continue;
    }
    size_t size = len;
    if (ofs + len > subdev->size)
      size = static_cast<size_t>(subdev->size - ofs);
    size_t retsize;
    int err = mtd_write(subdev, static_cast<s64>(ofs), size, &retsize, buf);
    if (err)
      return err;
    *retlen += retsize;
    len -= size;
    if (!len)
      return 0;
    buf += size;
    ofs = 0;
  }
  return -EINVAL;
}

// Writes a list of buffers across members. A buffer that straddles a boundary is temporarily
// shortened for one member, and its remainder starts the list for the next.
int concat_writev(mtd_info *mtd, const kvec *vecs, unsigned long count, s64 to, size_t *retlen) {
  mtd_concat *concat = concat_of(mtd);
  size_t total_len = 0;
  for (unsigned long i = 0; i < count; i++)
    total_len += vecs[i].iov_len;
  // Start and total must both be whole write units. Devices with a writesize of 1 need no check.
  if (mtd->writesize > 1 && (mod32(static_cast<u64>(to), mtd->writesize) || total_len % mtd->writesize))
    return -EINVAL;
  auto *vecs_copy = static_cast<kvec *>(kmalloc(sizeof(kvec) * count, GFP_KERNEL));
  if (!vecs_copy)
    return -ENOMEM;
  // The loop edits lengths and base pointers, and the caller's list is const, so the work is done
  // on a copy.
  memcpy(vecs_copy, vecs, sizeof(kvec) * count);
  unsigned long entry_low = 0;
  int err = 0;
  u64 ofs = static_cast<u64>(to);
  for (int i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (ofs >= subdev->size) {
      ofs -= subdev->size;
      continue;
    }
    u64 size = min<u64>(total_len, subdev->size - ofs);
    // The search below uses up size, so the full amount for this member is kept here for reducing
    // total_len.
    u64 wsize = size;
    unsigned long entry_high;
    size_t old_iov_len = 0;
    // Finds the buffer in which this member's share ends. With buffers of 100 and 200 bytes and
    // 150 bytes of room, the first is passed over and entry_high stops at 1 with size 50.
    for (entry_high = entry_low; entry_high < count; entry_high++) {
      u64 vlen = vecs_copy[entry_high].iov_len;
      if (size <= vlen)
        break;
      size -= vlen;
    }
    if (entry_high < count) {
      old_iov_len = vecs_copy[entry_high].iov_len;
      vecs_copy[entry_high].iov_len = static_cast<size_t>(size);
    }
    size_t retsize;
    err = mtd_writev(subdev, &vecs_copy[entry_low], entry_high - entry_low + (entry_high < count ? 1 : 0),
                     static_cast<s64>(ofs), &retsize);
    // Continuing that example, buffer 1 was sent with 50 bytes and now becomes the remaining 150,
    // with its base moved up by 50. If the buffer ended exactly at the boundary, its length is now
    // 0 and the next round passes over it.
    if (entry_high < count) {
      vecs_copy[entry_high].iov_len = old_iov_len - static_cast<size_t>(size);
      vecs_copy[entry_high].iov_base = static_cast<u8 *>(vecs_copy[entry_high].iov_base) + size;
    }
    entry_low = entry_high;
    if (err)
      break;
    *retlen += retsize;
    total_len -= static_cast<size_t>(wsize);
    if (!total_len)
      break;
    ofs = 0;
  }
  kfree(vecs_copy);
  return err;
}

// Reads or writes data and OOB member by member; reads remember the worst
// ECC report.
int concat_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops, bool write) {
  mtd_concat *concat = concat_of(mtd);
  if (write && !(mtd->flags & MTD_WRITEABLE))
    return -EROFS;
  // devops is the moving copy whose buffers and lengths advance from member to member. The
  // caller's ops keeps its original lengths and collects the totals, so the remainder is always
  // ops->len minus ops->retlen.
  mtd_oob_ops devops = *ops;
  int ret = 0;
  ops->retlen = ops->oobretlen = 0;
  u64 ofs = static_cast<u64>(from);
  for (int i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (ofs >= subdev->size) {
      ofs -= subdev->size;
      continue;
    }
    if (ofs + devops.len > subdev->size)
      devops.len = static_cast<size_t>(subdev->size - ofs);
    int err = write ? mtd_write_oob(subdev, static_cast<s64>(ofs), &devops)
                    : mtd_read_oob(subdev, static_cast<s64>(ofs), &devops);
    ops->retlen += devops.retlen;
    ops->oobretlen += devops.oobretlen;
    // Only reads carry on after an ECC report; for a write the same codes fall through to the last
    // branch and end the operation.
    if (!write && err == -EBADMSG) {
      mtd->ecc_stats.failed++;
      ret = err;
    } else if (!write && err == -EUCLEAN) {
      mtd->ecc_stats.corrected++;
      if (!ret)
        ret = err;
    } else if (err) {
      return err;
    }
    // The next lengths come from what was really transferred, not from what was asked for. The
    // call ends successfully when the data, or the OOB bytes, are complete.
    if (devops.datbuf) {
      devops.len = ops->len - ops->retlen;
      if (!devops.len)
        return ret;
      devops.datbuf += devops.retlen;
    }
    if (devops.oobbuf) {
      devops.ooblen = ops->ooblen - ops->oobretlen;
      if (!devops.ooblen)
        return ret;
      devops.oobbuf += devops.oobretlen;
    }
    ofs = 0;
  }
  return -EINVAL;
}

int concat_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops) { return concat_oob(mtd, from, ops, false); }
int concat_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops) { return concat_oob(mtd, to, ops, true); }

// Lives on the stack of concat_dev_erase, which waits until the erase is over before returning, so
// the address in priv stays valid for the callback.
struct erase_wait {
  wait_queue_head wq;
};

void concat_erase_callback(erase_info *instr) {
  wake_up(&reinterpret_cast<erase_wait *>(instr->priv)->wq);
}

// Erases within one member and waits for the result. It overwrites mtd, callback and priv in the
// request, so it must be given a private copy and not the caller's request.
int concat_dev_erase(mtd_info *mtd, erase_info *erase) {
  erase_wait w;
  init_waitqueue_head(&w.wq);
  erase->mtd = mtd;
  erase->callback = concat_erase_callback;
  erase->priv = reinterpret_cast<unsigned long>(&w);
  int err = mtd_erase(mtd, erase);
  if (!err) {
    wait_event(w.wq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
    if (erase->state == MTD_ERASE_FAILED)
      err = -EIO;
  }
  return err;
}

// Checks the alignment first, then erases member by member, each one finished before the next
// begins. The caller's callback runs once, at the end, and only on success.
int concat_erase(mtd_info *mtd, erase_info *instr) {
  mtd_concat *concat = concat_of(mtd);
  if (!concat->mtd.numeraseregions) {
    if (mod32(instr->addr, mtd->erasesize) || mod32(instr->len, mtd->erasesize))
      return -EINVAL;
  } else {
    const mtd_erase_region_info *erase_regions = concat->mtd.eraseregions;
    int n = concat->mtd.numeraseregions, i;
    // Steps past the last region that begins at or before the address, and --i then goes back to
    // it. With 64 KiB blocks from 0 and 128 KiB blocks from 0x800000, address 0x810000 lands in
    // the second region and is refused, as it is no multiple of 0x20000.
    for (i = 0; i < n && instr->addr >= erase_regions[i].offset; i++) {
    }
    --i;
    if (i < 0 || mod32(instr->addr, erase_regions[i].erasesize))
      return -EINVAL;
    // Looks up the end in the same way, starting from the region of the address. An end exactly on
    // a region's start is checked against that region's block size, not the one before it.
    for (; i < n && instr->addr + instr->len >= erase_regions[i].offset; ++i) {
    }
    --i;
    if (i < 0 || mod32(instr->addr + instr->len, erase_regions[i].erasesize))
      return -EINVAL;
  }

  auto *erase = static_cast<erase_info *>(kmalloc(sizeof(erase_info), GFP_KERNEL));
  if (!erase)
    return -ENOMEM;
  *erase = *instr;
  u64 length = instr->len;
  // The position of the current member's first byte within the joined device, needed to translate
  // a failing address back.
  u64 offset = 0;
  int i, err = 0;
  for (i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (subdev->size <= erase->addr) {
      erase->addr -= subdev->size;
      offset += subdev->size;
    } else {
      break;
    }
  }
  // The address must lie inside the device. The loop below is bounded by length alone, so the end
  // of the range has to lie inside it too.
  BUG_ON(i >= concat->num_subdev);
  for (; length > 0; i++) {
    mtd_info *subdev = concat->subdev[i];
    erase->len = (erase->addr + length > subdev->size) ? subdev->size - erase->addr : length;
    length -= erase->len;
    err = concat_dev_erase(subdev, erase);
    if (err) {
      // The member reports the failing block relative to itself. A failure at 0x20000 in a second
      // member that starts at 0x800000 is passed on as 0x820000; an unknown address is not
      // translated.
      if (erase->fail_addr != MTD_FAIL_ADDR_UNKNOWN)
        instr->fail_addr = erase->fail_addr + offset;
      break;
    }
    erase->addr = 0;
    offset += subdev->size;
  }
  instr->state = erase->state;
  kfree(erase);
  if (err)
    return err;
  if (instr->callback)
    instr->callback(instr);
  return 0;
}

// Shared by lock and unlock, splitting the range like the other operations. Members handled before
// an error keep their new state.
int concat_lock_op(mtd_info *mtd, s64 ofs, u64 len, bool lock) {
  mtd_concat *concat = concat_of(mtd);
  int err = -EINVAL;
  u64 o = static_cast<u64>(ofs);
  for (int i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (o >= subdev->size) {
      o -= subdev->size;
      continue;
    }
    u64 size = (o + len > subdev->size) ? subdev->size - o : len;
    err = lock ? mtd_lock(subdev, static_cast<s64>(o), size) : mtd_unlock(subdev, static_cast<s64>(o), size);
    if (err)
      break;
    len -= size;
    if (!len)
      break;
    // Set again after each member, so that running out of members with length left returns -EINVAL
    // instead of the last success.
    err = -EINVAL;
    o = 0;
  }
  return err;
}

int concat_lock(mtd_info *mtd, s64 ofs, u64 len) { return concat_lock_op(mtd, ofs, len, true); }
int concat_unlock(mtd_info *mtd, s64 ofs, u64 len) { return concat_lock_op(mtd, ofs, len, false); }

void concat_sync(mtd_info *mtd) {
  mtd_concat *concat = concat_of(mtd);
  for (int i = 0; i < concat->num_subdev; i++)
    mtd_sync(concat->subdev[i]);
}

// Members without the hook are passed over. Only a negative result counts as failure, and it ends
// the walk at once.
int concat_suspend(mtd_info *mtd) {
  mtd_concat *concat = concat_of(mtd);
  for (int i = 0; i < concat->num_subdev; i++) {
    mtd_info *subdev = concat->subdev[i];
    if (subdev->_suspend) {
      int rc = subdev->_suspend(subdev);
      if (rc < 0)
        return rc;
    }
  }
  return 0;
}

void concat_resume(mtd_info *mtd) {
  mtd_concat *concat = concat_of(mtd);
  for (int i = 0; i < concat->num_subdev; i++)
    if (concat->subdev[i]->_resume)
      concat->subdev[i]->_resume(concat->subdev[i]);
}

int concat_block_isbad(mtd_info *mtd, s64 ofs) {
  mtd_concat *concat = concat_of(mtd);
  // The first member stands for all of them here, just as mtd_concat_create takes the bad block
  // hooks from it.
  if (!mtd_can_have_bb(concat->subdev[0]))
    return 0;
  u64 o = static_cast<u64>(ofs);
  mtd_info *subdev = member_at(concat, &o);
  return subdev ? mtd_block_isbad(subdev, static_cast<s64>(o)) : 0;
}

int concat_block_markbad(mtd_info *mtd, s64 ofs) {
  u64 o = static_cast<u64>(ofs);
  mtd_info *subdev = member_at(concat_of(mtd), &o);
  if (!subdev)
    return -EINVAL;
  int err = mtd_block_markbad(subdev, static_cast<s64>(o));
  // The joined device keeps its own count, which began as the sum over the members, so it has to
  // be raised here too.
  if (!err)
    mtd->ecc_stats.badblocks++;
  return err;
}

unsigned long concat_get_unmapped_area(mtd_info *mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags) {
  u64 o = offset;
  mtd_info *subdev = member_at(concat_of(mtd), &o);
  if (!subdev)
    return static_cast<unsigned long>(-ENOSYS);
  return mtd_get_unmapped_area(subdev, len, static_cast<unsigned long>(o), flags);
}

}  // namespace

// Builds the joined device from at least one member; the first supplies the properties the others
// are compared with. The result is NULL on failure. The name pointer is stored, not copied, so the
// string must outlive the device.
mtd_info *mtd_concat_create(mtd_info *subdev[], int num_devs, const char *name) {
  pr_notice("Concatenating MTD devices:\n");
  for (int i = 0; i < num_devs; i++)
    pr_notice("(%d): \"%s\"\n", i, subdev[i]->name);
  pr_notice("into device \"%s\"\n", name);

  // One allocation holds the structure and the member array, so a single kfree releases both.
  size_t size = sizeof(mtd_concat) + sizeof(mtd_info *) * static_cast<size_t>(num_devs);
  auto *concat = static_cast<mtd_concat *>(kzalloc(size, GFP_KERNEL));
  if (!concat) {
    pr_err("memory allocation error while creating concatenated device \"%s\"\n", name);
    return nullptr;
  }
  concat->subdev = reinterpret_cast<mtd_info **>(concat + 1);

  mtd_info *m = &concat->mtd;
  m->type = subdev[0]->type;
  m->flags = subdev[0]->flags;
  m->size = subdev[0]->size;
  m->erasesize = subdev[0]->erasesize;
  m->writesize = subdev[0]->writesize;
  m->writebufsize = subdev[0]->writebufsize;
  m->subpage_sft = subdev[0]->subpage_sft;
  m->oobsize = subdev[0]->oobsize;
  m->oobavail = subdev[0]->oobavail;
  // Optional operations are offered only if the first member has them, so that a missing hook
  // still shows as unsupported on the joined device.
  if (subdev[0]->_writev)
    m->_writev = concat_writev;
  if (subdev[0]->_read_oob)
    m->_read_oob = concat_read_oob;
  if (subdev[0]->_write_oob)
    m->_write_oob = concat_write_oob;
  if (subdev[0]->_block_isbad)
    m->_block_isbad = concat_block_isbad;
  if (subdev[0]->_block_markbad)
    m->_block_markbad = concat_block_markbad;
  m->ecc_stats.badblocks = subdev[0]->ecc_stats.badblocks;
  m->ooblayout = subdev[0]->ooblayout;
  concat->subdev[0] = subdev[0];

  for (int i = 1; i < num_devs; i++) {
    if (m->type != subdev[i]->type) {
      kfree(concat);
      pr_err("Incompatible device type on \"%s\"\n", subdev[i]->name);
      return nullptr;
    }
    if (m->flags != subdev[i]->flags) {
      // Members may differ in MTD_WRITEABLE and in no other flag. The joined device is writeable
      // as soon as one member is.
      if ((m->flags ^ subdev[i]->flags) & ~MTD_WRITEABLE) {
        kfree(concat);
        pr_err("Incompatible device flags on \"%s\"\n", subdev[i]->name);
        return nullptr;
      }
      m->flags |= subdev[i]->flags & MTD_WRITEABLE;
    }
    m->size += subdev[i]->size;
    if (m->writebufsize < subdev[i]->writebufsize)
      m->writebufsize = subdev[i]->writebufsize;
    // The double negation compares whether the hooks are present, not which functions they are.
    // Members with different OOB drivers can be joined, but not one with OOB access and one
    // without.
    if (m->writesize != subdev[i]->writesize || m->subpage_sft != subdev[i]->subpage_sft ||
        m->oobsize != subdev[i]->oobsize || !m->_read_oob != !subdev[i]->_read_oob ||
        !m->_write_oob != !subdev[i]->_write_oob) {
      kfree(concat);
      pr_err("Incompatible OOB or ECC data on \"%s\"\n", subdev[i]->name);
      return nullptr;
    }
    m->ecc_stats.badblocks += subdev[i]->ecc_stats.badblocks;
    concat->subdev[i] = subdev[i];
  }
  concat->num_subdev = num_devs;
  m->name = name;
  m->_erase = concat_erase;
  m->_read = concat_read;
  m->_write = concat_write;
  m->_sync = concat_sync;
  m->_lock = concat_lock;
  m->_unlock = concat_unlock;
  m->_suspend = concat_suspend;
  m->_resume = concat_resume;
  m->_get_unmapped_area = concat_get_unmapped_area;

  // Count the changes of erase size along the members and their regions.
  u32 max_erasesize = subdev[0]->erasesize, curr_erasesize = subdev[0]->erasesize;
  int num_erase_region = 0;
  for (int i = 0; i < num_devs; i++) {
    if (subdev[i]->numeraseregions == 0) {
      if (subdev[i]->erasesize != curr_erasesize) {
        ++num_erase_region;
        curr_erasesize = subdev[i]->erasesize;
        max_erasesize = max(max_erasesize, curr_erasesize);
      }
    } else {
      for (int j = 0; j < subdev[i]->numeraseregions; j++) {
        if (subdev[i]->eraseregions[j].erasesize != curr_erasesize) {
          ++num_erase_region;
          curr_erasesize = subdev[i]->eraseregions[j].erasesize;
          max_erasesize = max(max_erasesize, curr_erasesize);
        }
      }
    }
  }
  if (num_erase_region == 0) {
    m->erasesize = curr_erasesize;
    m->numeraseregions = 0;
    return m;
  }

  // One more region than there are changes. The second pass below must meet the same sequence of
  // sizes as the counting pass, or r would run past this array.
  auto *regions = static_cast<mtd_erase_region_info *>(
      kcalloc(static_cast<size_t>(num_erase_region) + 1, sizeof(mtd_erase_region_info), GFP_KERNEL));
  if (!regions) {
    pr_err("memory allocation error while creating erase region list for device \"%s\"\n", name);
    kfree(concat);
    return nullptr;
  }
  // With mixed block sizes the device reports the largest, while concat_erase checks requests
  // against the region list.
  m->erasesize = max_erasesize;
  m->numeraseregions = num_erase_region + 1;
  m->eraseregions = regions;

  curr_erasesize = subdev[0]->erasesize;
  u64 begin = 0, position = 0;
  int r = 0;
  for (int i = 0; i < num_devs; i++) {
    // Closes the open region when the block size changes, then moves position on by the run. For 8
    // MiB of 64 KiB blocks followed by 128 KiB blocks, the second call writes region 0 with offset
    // 0 and 128 blocks, and begin becomes 8 MiB.
    auto add_run = [&](u32 esize, u64 run_len) {
      if (esize != curr_erasesize) {
        regions[r].offset = begin;
        regions[r].erasesize = curr_erasesize;
        regions[r].numblocks = static_cast<u32>(div_u64(position - begin, curr_erasesize));
        r++;
        curr_erasesize = esize;
        begin = position;
      }
      position += run_len;
    };
    if (subdev[i]->numeraseregions == 0) {
      add_run(subdev[i]->erasesize, subdev[i]->size);
    } else {
      for (int j = 0; j < subdev[i]->numeraseregions; j++) {
        const mtd_erase_region_info &er = subdev[i]->eraseregions[j];
        add_run(er.erasesize, static_cast<u64>(er.numblocks) * er.erasesize);
      }
    }
  }
  // A region is written only when a different size follows it, so the last one is still open after
  // the loop and is closed here.
  regions[r].offset = begin;
  regions[r].erasesize = curr_erasesize;
  regions[r].numblocks = static_cast<u32>(div_u64(position - begin, curr_erasesize));
  return m;
}

// The region list was allocated only for mixed block sizes, and a non-zero numeraseregions marks
// that case. The members themselves are left alone.
void mtd_concat_destroy(mtd_info *mtd) {
  mtd_concat *concat = concat_of(mtd);
  if (concat->mtd.numeraseregions)
    kfree(concat->mtd.eraseregions);
  kfree(concat);
}

}  // namespace zavik
