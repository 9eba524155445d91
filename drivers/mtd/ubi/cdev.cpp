// UBI's character devices: "ubi_ctrl" attaches and detaches MTD devices,
// "ubi%d" creates, removes, resizes and renames volumes, and "ubi%d_%d"
// reads and writes a volume, runs updates and LEB changes.
#include "ubi.h"

#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Copies a whole request in from the user address in arg. The size comes from the type of dst, so
// dst must point at the full request type and not at a raw buffer. A copy that stops part way is
// also -EFAULT, and the contents of dst are then not to be used.
template <typename T>
int copy_req(T *dst, unsigned long arg) {
  return copy_from_user(dst, reinterpret_cast<const void __user *>(arg), sizeof(T)) ? -EFAULT : 0;
}
// Hands a result back at the start of the same ioctl argument, over the first 32 bits of the
// request that was read from there.
int put_s32(unsigned long arg, s32 v) {
  return copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

// Turns an open handle into the sole user of its volume, for an operation that spans several
// system calls. The handle itself is among the counted users, so a total of 1 means nobody else
// holds the volume, while 2 or more gives -EBUSY with nothing changed. Success returns the former
// mode, which is why callers test only for a negative value.
int get_exclusive(ubi_volume_desc *desc) {
  ubi_volume *vol = desc->vol;
  int users = vol->readers + vol->writers + vol->exclusive + vol->metaonly;
  ubi_assert(users > 0);
  if (users > 1) {
    ubi_err(vol->ubi, "%d users for volume %d", users, vol->vol_id);
    return -EBUSY;
  }
  // The user dropped here is the caller's own handle. It moves from its old counter to exclusive,
  // so the total stays 1.
  vol->readers = vol->writers = vol->metaonly = 0;
  vol->exclusive = 1;
  int old = desc->mode;
  desc->mode = UBI_EXCLUSIVE;
  return old;
}

// Ends what get_exclusive() began. The handle comes back as read-write whatever its former mode,
// which fits because both ioctls that take exclusive use refuse a UBI_READONLY handle first.
void revoke_exclusive(ubi_volume_desc *desc) {
  ubi_volume *vol = desc->vol;
  ubi_assert(vol->readers == 0 && vol->writers == 0 && vol->metaonly == 0);
  ubi_assert(vol->exclusive == 1 && desc->mode == UBI_EXCLUSIVE);
  vol->exclusive = 0;
  vol->writers = 1;
  desc->mode = UBI_READWRITE;
}

// The device number alone selects the volume: the major gives the UBI device and the minor is the
// volume id plus one, so minor 1 opens volume 0. The descriptor stays in private_data for the
// other handlers until release closes it.
int vol_cdev_open(inode *ino, file *f) {
  int vol_id = static_cast<int>(MINOR(ino->i_rdev)) - 1;
  // Several ioctls below test this mode rather than f_mode, so the access asked for at open
  // decides what they allow.
  int mode = (f->f_mode & FMODE_WRITE) ? UBI_READWRITE : UBI_READONLY;
  int ubi_num = ubi_major2num(static_cast<int>(MAJOR(ino->i_rdev)));
  if (ubi_num < 0)
    return ubi_num;
  ubi_volume_desc *desc = ubi_open_volume(ubi_num, vol_id, mode);
  if (IS_ERR(desc))
    return PTR_ERR<int>(desc);
  f->private_data = desc;
  return 0;
}

// Closes the volume after dropping an update or LEB change whose data did not fully arrive. Only
// the update is warned about, because it leaves the volume damaged.
int vol_cdev_release(inode *, file *f) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  ubi_volume *vol = desc->vol;
  if (vol->updating) {
    ubi_warn(vol->ubi, "update of volume %d not finished, volume is damaged", vol->vol_id);
    ubi_assert(!vol->changing_leb);
    vol->updating = 0;
    vfree(vol->upd_buf);
    // The volume outlives this handle, so the pointer is cleared to keep the freed buffer from
    // being reached through it.
    vol->upd_buf = nullptr;
  } else if (vol->changing_leb) {
    vol->changing_leb = 0;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
  }
  ubi_close_volume(desc);
  return 0;
}

loff_t vol_cdev_llseek(file *f, loff_t offset, int origin) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  ubi_volume *vol = desc->vol;
  if (vol->updating) {
    ubi_err(vol->ubi, "updating");
    return -EBUSY;
  }
  // Positions are bounded by used_bytes, the data the volume holds, and not by the space reserved
  // for it.
  return fixed_size_llseek(f, offset, origin, vol->used_bytes);
}

// The range arguments are ignored: ubi_sync() takes a device number, so the flush is for the UBI
// device and not for a range of this volume.
int vol_cdev_fsync(file *f, loff_t, loff_t, int) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  inode *ino = file_inode(f);
  inode_lock(ino);
  int err = ubi_sync(desc->vol->ubi->ubi_num);
  inode_unlock(ino);
  return err;
}

// Walks [*offp, *offp + count) one LEB piece at a time through a bounce
// buffer; `step` moves one piece between the user and the LEB.
template <typename Step>
ssize_t walk_volume(ubi_volume *vol, size_t count, loff_t *offp, Step step) {
  ubi_device *ubi = vol->ubi;
  int tbuf_size = vol->usable_leb_size;
  // The buffer holds at most one LEB. A smaller request gets one rounded up to the I/O unit, so
  // 5000 bytes with a 2048-byte unit allocate 6144. Both callers return early for a count of 0, so
  // the size is not zero here.
  if (count < static_cast<size_t>(tbuf_size))
    tbuf_size = align_up(static_cast<int>(count), ubi->min_io_size);
  void *tbuf = vmalloc(tbuf_size);
  if (!tbuf)
    return -ENOMEM;
  u32 rem;
  // Splits the position into a LEB number and an offset inside it. With 126976-byte LEBs, position
  // 130000 is LEB 1, offset 3024.
  int lnum = static_cast<int>(div_u64_rem(*offp, vol->usable_leb_size, &rem));
  int off = static_cast<int>(rem);
  size_t done = 0, left = count;
  int err = 0;
  while (left) {
    // A large request can run through many LEBs, so other tasks get a chance to run between
    // pieces.
    cond_resched();
    int len = left > static_cast<size_t>(tbuf_size) ? tbuf_size : static_cast<int>(left);
    // A piece must not cross a LEB boundary. With 126976-byte LEBs, offset 125976 and 5000 bytes
    // left, the first piece is cut to 1000 bytes. The offset then reaches the end of the LEB and
    // wraps to 0 in the next one, where the remaining 4000 bytes go.
    if (off + len >= vol->usable_leb_size)
      len = vol->usable_leb_size - off;
    // The step receives done as its offset into the user buffer. Progress is added only after it
    // succeeds, so a failed piece does not move *offp.
    err = step(lnum, off, len, tbuf, done);
    if (err)
      break;
    off += len;
    if (off == vol->usable_leb_size) {
      lnum += 1;
      off -= vol->usable_leb_size;
    }
    left -= len;
    done += len;
    *offp += len;
  }
  vfree(tbuf);
  // An error takes precedence over the byte count, even when earlier pieces went through and *offp
  // has moved past them.
  return err ? err : static_cast<ssize_t>(done);
}

// Reads through walk_volume(), never beyond used_bytes. A running update gives -EBUSY and a set
// update marker gives -EBADF, because in both cases the content may be incomplete.
ssize_t vol_cdev_read(file *f, char __user *buf, size_t count, loff_t *offp) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  if (vol->updating) {
    ubi_err(ubi, "updating");
    return -EBUSY;
  }
  if (vol->upd_marker) {
    ubi_err(ubi, "damaged volume, update marker is set");
    return -EBADF;
  }
  // A position at or past the end counts as end of file, not as an error. Returning here also
  // keeps the subtraction below positive.
  if (*offp == vol->used_bytes || count == 0 || *offp > vol->used_bytes)
    return 0;
  // Shortens a read that runs over the end: with used_bytes 10000 and position 9000, a request for
  // 4096 bytes becomes 1000.
  if (*offp + static_cast<loff_t>(count) > vol->used_bytes)
    count = static_cast<size_t>(vol->used_bytes - *offp);
  return walk_volume(vol, count, offp, [&](int lnum, int off, int len, void *tbuf, size_t done) {
    int err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
    if (err)
      return err;
    return copy_to_user(buf + done, tbuf, len) ? -EFAULT : 0;
  });
}

// Writes user data to the LEBs outside any update. UBI_IOCSETVOLPROP must have turned direct
// writes on for the volume first, and static volumes are refused.
ssize_t vol_cdev_direct_write(file *f, const char __user *buf, size_t count, loff_t *offp) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  if (!vol->direct_writes)
    return -EPERM;
  if (vol->vol_type == UBI_STATIC_VOLUME)
    return -EROFS;
  u32 rem;
  div_u64_rem(*offp, vol->usable_leb_size, &rem);
  // The test is on the offset inside the LEB, since that is what the write is given. The mask
  // relies on min_io_size being a power of two: with 2048, offset 4096 passes and 5000 fails.
  if (rem & (ubi->min_io_size - 1)) {
    ubi_err(ubi, "unaligned position");
    return -EINVAL;
  }
  if (count == 0 || *offp >= vol->used_bytes)
    return 0;
  if (*offp + static_cast<loff_t>(count) > vol->used_bytes)
    count = static_cast<size_t>(vol->used_bytes - *offp);
  // This comes after the trimming above, so the length checked is the one that will be written.
  if (count & (ubi->min_io_size - 1)) {
    ubi_err(ubi, "unaligned write length");
    return -EINVAL;
  }
  return walk_volume(vol, count, offp, [&](int lnum, int off, int len, void *tbuf, size_t done) {
    if (copy_from_user(tbuf, buf + done, len))
      return -EFAULT;
    return ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, len);
  });
}

// Routes data by the state an earlier ioctl left in the volume: a started update or LEB change
// takes the bytes, and otherwise this is a direct write. For the first two, a negative result is
// an error, 0 means more data is expected, and a positive value means this call completed the
// operation.
ssize_t vol_cdev_write(file *f, const char __user *buf, size_t count, loff_t *offp) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  int err;
  if (!vol->updating && !vol->changing_leb)
    return vol_cdev_direct_write(f, buf, count, offp);
  // The file position plays no part in either branch; data is consumed in the order it is written.
  if (vol->updating)
    err = ubi_more_update_data(ubi, vol, reinterpret_cast<const void *>(buf), static_cast<int>(count));
  else
    err = ubi_more_leb_change_data(ubi, vol, reinterpret_cast<const void *>(buf), static_cast<int>(count));
  if (err < 0) {
    ubi_err(ubi, "cannot accept more %zd bytes of data, error %d", count, err);
    return err;
  }
  if (err) {
    // The operation is complete; err is what this call contributed.
    count = err;
    if (vol->changing_leb) {
      revoke_exclusive(desc);
      return count;
    }
    // A result of 1 means the new data failed its check. The volume is then marked corrupted but
    // the write still succeeds, since all the data was accepted. A negative result means the check
    // itself could not be completed.
    err = ubi_check_volume(ubi, vol->vol_id);
    if (err < 0)
      return err;
    if (err) {
      ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
      vol->corrupted = 1;
    }
    vol->checked = 1;
    ubi_volume_notify(ubi, vol, UBI_VOLUME_UPDATED);
    revoke_exclusive(desc);
  }
  return count;
}

// Serves one volume through its open descriptor. UBI_IOCVOLUP and UBI_IOCEBCH only begin an
// operation: they take exclusive use of the volume, and the data follows through vol_cdev_write(),
// which gives that use back once the last byte is in.
long vol_cdev_ioctl(file *f, unsigned cmd, unsigned long arg) {
  auto *desc = static_cast<ubi_volume_desc *>(f->private_data);
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  int err = 0;
  switch (cmd) {
  case UBI_IOCVOLUP: {
    s64 bytes;
    if (!capable(CAP_SYS_RESOURCE))
      return -EPERM;
    if (copy_req(&bytes, arg))
      return -EFAULT;
    if (desc->mode == UBI_READONLY)
      return -EROFS;
    // Widened before the multiplication because the product may not fit an int: 20000 LEBs of
    // 126976 bytes are 2539520000 bytes.
    s64 rsvd_bytes = static_cast<s64>(vol->reserved_pebs) * vol->usable_leb_size;
    if (bytes < 0 || bytes > rsvd_bytes)
      return -EINVAL;
    err = get_exclusive(desc);
    if (err < 0)
      return err;
    err = ubi_start_update(ubi, vol, bytes);
    // No write follows an update of zero bytes, so the notification and the return to shared use
    // have to happen here.
    if (bytes == 0) {
      ubi_volume_notify(ubi, vol, UBI_VOLUME_UPDATED);
      revoke_exclusive(desc);
    }
    return err;
  }
  case UBI_IOCEBCH: {
    ubi_leb_change_req req;
    if (copy_req(&req, arg))
      return -EFAULT;
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
      return -EROFS;
    if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 || req.bytes > vol->usable_leb_size)
      return -EINVAL;
    err = get_exclusive(desc);
    if (err < 0)
      return err;
    err = ubi_start_leb_change(ubi, vol, &req);
    // An empty change is likewise finished by the ioctl itself, as no data will arrive to end it
    // in vol_cdev_write().
    if (req.bytes == 0)
      revoke_exclusive(desc);
    return err;
  }
  case UBI_IOCEBER: {
    s32 lnum;
    if (copy_req(&lnum, arg))
      return -EFAULT;
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
      return -EROFS;
    if (lnum < 0 || lnum >= vol->reserved_pebs)
      return -EINVAL;
    err = ubi_eba_unmap_leb(ubi, vol, lnum);
    if (err)
      return err;
    // Unmapping leaves the physical erase to background work, so that work is flushed before the
    // ioctl reports success.
    return ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
  }
  case UBI_IOCEBMAP: {
    ubi_map_req req;
    if (copy_req(&req, arg))
      return -EFAULT;
    return ubi_leb_map(desc, req.lnum);
  }
  case UBI_IOCEBUNMAP: {
    s32 lnum;
    if (copy_req(&lnum, arg))
      return -EFAULT;
    return ubi_leb_unmap(desc, lnum);
  }
  case UBI_IOCEBISMAP: {
    s32 lnum;
    if (copy_req(&lnum, arg))
      return -EFAULT;
    // The result doubles as the answer: a non-negative value says whether the LEB is mapped, a
    // negative one is an error.
    return ubi_is_mapped(desc, lnum);
  }
  case UBI_IOCSETVOLPROP: {
    ubi_set_vol_prop_req req;
    if (copy_req(&req, arg))
      return -EFAULT;
    // Changing how the volume may be written needs a writable handle.
    if (desc->mode == UBI_READONLY)
      return -EROFS;
    if (req.property != UBI_VOL_PROP_DIRECT_WRITE)
      return -EINVAL;
    mutex_lock(&ubi->device_mutex);
    // Any non-zero value is stored as 1.
    vol->direct_writes = !!req.value;
    mutex_unlock(&ubi->device_mutex);
    return 0;
  }
  case UBI_IOCVOLCRBLK:
  case UBI_IOCVOLRMBLK: {
    if (desc->mode == UBI_READONLY)
      return -EROFS;
    ubi_volume_info vi;
    ubi_get_volume_info(desc, &vi);
    return cmd == UBI_IOCVOLCRBLK ? ubiblock_create(&vi) : ubiblock_remove(&vi);
  }
  default:
    return -ENOTTY;
  }
}

// Vets a creation request before ubi_create_volume() sees it, and logs a dump of each one it
// rejects. A vol_id must name an existing table slot or be -1, which leaves the choice of id to
// the creation.
int verify_mkvol_req(const ubi_device *ubi, const ubi_mkvol_req *req) {
  // Declared ahead of the checks because C++ forbids a goto that jumps past an initialised
  // variable.
  int n, err = -EINVAL;
  if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
    goto bad;
  if ((req->vol_id < 0 || req->vol_id >= ubi->vtbl_slots) && req->vol_id != -1)
    goto bad;
  if (req->alignment == 0)
    goto bad;
  if (req->bytes == 0)
    goto bad;
  if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
    goto bad;
  if (req->alignment > ubi->leb_size)
    goto bad;
  // The alignment must be a multiple of the I/O unit, with 1 as the exception. For a 2048-byte
  // unit, 4096 leaves 0 and passes, while 3000 leaves 952 and fails.
  n = req->alignment & (ubi->min_io_size - 1);
  if (req->alignment != 1 && n)
    goto bad;
  if (!req->name[0] || !req->name_len)
    goto bad;
  if (req->name_len > UBI_VOL_NAME_MAX) {
    err = -ENAMETOOLONG;
    goto bad;
  }
  // Scanning one byte beyond name_len proves that the name ends exactly there: an earlier zero
  // gives a smaller n, a missing terminator gives name_len + 1. The length check above limits the
  // scan to UBI_VOL_NAME_MAX + 1 bytes.
  n = static_cast<int>(strnlen(req->name, req->name_len + 1));
  if (n != req->name_len)
    goto bad;
  return 0;
bad:
  ubi_err(ubi, "bad volume creation request");
  ubi_dump_mkvol_req(req);
  return err;
}

// Carries out several renames as one request. It validates the entries, opens each volume whose
// name really changes, adds the volumes that must give up their name, and passes the whole list to
// ubi_rename_volumes(). Each list entry owns an open descriptor, and out_free closes and frees
// them on success and failure alike.
int rename_volumes(ubi_device *ubi, ubi_rnvol_req *req) {
  int i, n, err;
  list_head rename_list;
  ubi_rename_entry *re, *re1;
  if (req->count < 0 || req->count > UBI_MAX_RNVOL)
    return -EINVAL;
  if (req->count == 0)
    return 0;
  for (i = 0; i < req->count; i++) {
    if (req->ents[i].vol_id < 0 || req->ents[i].vol_id >= ubi->vtbl_slots)
      return -EINVAL;
    if (req->ents[i].name_len < 0)
      return -EINVAL;
    if (req->ents[i].name_len > UBI_VOL_NAME_MAX)
      return -ENAMETOOLONG;
    // The length was just limited to UBI_VOL_NAME_MAX, so the terminator lands within the name
    // buffer. The strlen() below then finds a zero hidden inside the name.
    req->ents[i].name[req->ents[i].name_len] = '\0';
    n = static_cast<int>(strlen(req->ents[i].name));
    if (n != req->ents[i].name_len)
      return -EINVAL;
  }
  // Comparing every pair ensures that no volume is renamed twice and no two volumes ask for the
  // same name.
  for (i = 0; i < req->count - 1; i++) {
    for (n = i + 1; n < req->count; n++) {
      if (req->ents[i].vol_id == req->ents[n].vol_id) {
        ubi_err(ubi, "duplicated volume id %d", req->ents[i].vol_id);
        return -EINVAL;
      }
      if (!strcmp(req->ents[i].name, req->ents[n].name)) {
        ubi_err(ubi, "duplicated volume name \"%s\"", req->ents[i].name);
        return -EINVAL;
      }
    }
  }

  INIT_LIST_HEAD(&rename_list);
  for (i = 0; i < req->count; i++) {
    int vol_id = req->ents[i].vol_id;
    int name_len = req->ents[i].name_len;
    const char *name = req->ents[i].name;
    re = static_cast<ubi_rename_entry *>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
    if (!re) {
      err = -ENOMEM;
      goto out_free;
    }
    re->desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_METAONLY);
    if (IS_ERR(re->desc)) {
      err = PTR_ERR<int>(re->desc);
      ubi_err(ubi, "cannot open volume %d, error %d", vol_id, err);
      // This entry is not on the list yet, so out_free would not find it. Keeping it off the list
      // also means that every listed desc is valid to close.
      kfree(re);
      goto out_free;
    }
    if (re->desc->vol->name_len == name_len && !memcmp(re->desc->vol->name, name, name_len)) {
      // Already called so.
      ubi_close_volume(re->desc);
      kfree(re);
      continue;
    }
    re->new_name_len = name_len;
    memcpy(re->new_name, name, name_len);
    list_add_tail(&re->list, &rename_list);
  }
  if (list_empty(&rename_list))
    return 0;

  // A volume that already has a name being given away is removed, unless it
  // is itself renamed in this request.
  list_for_each_entry(re, &rename_list, list) {
    ubi_volume_desc *desc;
    int no_remove_needed = 0;
    // If A becomes B while B becomes A, each new name is found on the list and nothing is removed.
    // If only A becomes B and another volume is called B, the search fails and that volume is
    // opened for removal.
    list_for_each_entry(re1, &rename_list, list) {
      if (re->new_name_len == re1->desc->vol->name_len && !memcmp(re->new_name, re1->desc->vol->name, re1->desc->vol->name_len)) {
        no_remove_needed = 1;
        break;
      }
    }
    if (no_remove_needed)
      continue;
    desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_EXCLUSIVE);
    if (IS_ERR(desc)) {
      err = PTR_ERR<int>(desc);
      // No volume bears the new name, which is the ordinary case, so there is nothing to remove.
      if (err == -ENODEV)
        continue;
      ubi_err(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
      goto out_free;
    }
    re1 = static_cast<ubi_rename_entry *>(kzalloc(sizeof(ubi_rename_entry), GFP_KERNEL));
    if (!re1) {
      err = -ENOMEM;
      ubi_close_volume(desc);
      goto out_free;
    }
    re1->remove = 1;
    re1->desc = desc;
    // Added at the head, behind the outer walk, which therefore never visits this entry; it has no
    // new name to look up. Removals thus also precede the renames in the list.
    list_add(&re1->list, &rename_list);
  }

  mutex_lock(&ubi->device_mutex);
  err = ubi_rename_volumes(ubi, &rename_list);
  mutex_unlock(&ubi->device_mutex);

out_free:
  // The safe form of the loop fetches the next entry in advance, because the body frees the
  // current one.
  list_for_each_entry_safe(re, re1, &rename_list, list) {
    ubi_close_volume(re->desc);
    list_del(&re->list);
    kfree(re);
  }
  return err;
}

// Manages the volumes of one UBI device. The reference taken by ubi_get_by_major() is dropped at
// the end, so every case has to leave with break; a direct return would leak it.
long ubi_cdev_ioctl(file *f, unsigned cmd, unsigned long arg) {
  int err = 0;
  if (!capable(CAP_SYS_RESOURCE))
    return -EPERM;
  ubi_device *ubi = ubi_get_by_major(static_cast<int>(MAJOR(file_inode(f)->i_rdev)));
  if (!ubi)
    return -ENODEV;
  switch (cmd) {
  case UBI_IOCMKVOL: {
    ubi_mkvol_req req;
    if (copy_req(&req, arg)) {
      err = -EFAULT;
      break;
    }
    err = verify_mkvol_req(ubi, &req);
    if (err)
      break;
    mutex_lock(&ubi->device_mutex);
    err = ubi_create_volume(ubi, &req);
    mutex_unlock(&ubi->device_mutex);
    if (err)
      break;
    err = put_s32(arg, req.vol_id);
    break;
  }
  case UBI_IOCRMVOL: {
    s32 vol_id;
    if (copy_req(&vol_id, arg)) {
      err = -EFAULT;
      break;
    }
    // Exclusive mode makes the open fail while anyone else uses the volume. The descriptor must
    // still be closed after the removal.
    ubi_volume_desc *desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_EXCLUSIVE);
    if (IS_ERR(desc)) {
      err = PTR_ERR<int>(desc);
      break;
    }
    mutex_lock(&ubi->device_mutex);
    err = ubi_remove_volume(desc, 0);
    mutex_unlock(&ubi->device_mutex);
    ubi_close_volume(desc);
    break;
  }
  case UBI_IOCRSVOL: {
    ubi_rsvol_req req;
    if (copy_req(&req, arg)) {
      err = -EFAULT;
      break;
    }
    if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->vtbl_slots) {
      err = -EINVAL;
      break;
    }
    ubi_volume_desc *desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_EXCLUSIVE);
    if (IS_ERR(desc)) {
      err = PTR_ERR<int>(desc);
      break;
    }
    // Rounds up to whole LEBs: with 126976-byte LEBs, 200000 bytes need 2.
    int pebs = static_cast<int>(div_u64(req.bytes + desc->vol->usable_leb_size - 1, desc->vol->usable_leb_size));
    mutex_lock(&ubi->device_mutex);
    err = ubi_resize_volume(desc, pebs);
    mutex_unlock(&ubi->device_mutex);
    ubi_close_volume(desc);
    break;
  }
  case UBI_IOCRNVOL: {
    // Allocated rather than placed on the stack, because the request carries room for a whole
    // table of names.
    auto *req = static_cast<ubi_rnvol_req *>(kmalloc(sizeof(ubi_rnvol_req), GFP_KERNEL));
    if (!req) {
      err = -ENOMEM;
      break;
    }
    if (copy_req(req, arg))
      err = -EFAULT;
    else
      err = rename_volumes(ubi, req);
    kfree(req);
    break;
  }
  default:
    err = -ENOTTY;
    break;
  }
  ubi_put_device(ubi);
  return err;
}

long ctrl_cdev_ioctl(file *, unsigned cmd, unsigned long arg) {
  int err = 0;
  if (!capable(CAP_SYS_RESOURCE))
    return -EPERM;
  switch (cmd) {
  case UBI_IOCATT: {
    ubi_attach_req req;
    if (copy_req(&req, arg))
      return -EFAULT;
    // A ubi_num of -1 is let through because the attach then picks the number, which is reported
    // back through arg.
    if (req.mtd_num < 0 || (req.ubi_num < 0 && req.ubi_num != -1))
      return -EINVAL;
    mtd_info *mtd = get_mtd_device(nullptr, req.mtd_num);
    if (IS_ERR(mtd))
      return PTR_ERR<int>(mtd);
    mutex_lock(&ubi_devices_mutex);
    err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
    mutex_unlock(&ubi_devices_mutex);
    // A non-negative err is the new device number. On success the attached device keeps the MTD
    // reference, so it is dropped only on failure.
    if (err < 0) {
      put_mtd_device(mtd);
      return err;
    }
    return put_s32(arg, err);
  }
  case UBI_IOCDET: {
    s32 ubi_num;
    if (copy_req(&ubi_num, arg))
      return -EFAULT;
    mutex_lock(&ubi_devices_mutex);
    err = ubi_detach_mtd_dev(ubi_num, 0);
    mutex_unlock(&ubi_devices_mutex);
    return err;
  }
  default:
    return -ENOTTY;
  }
}

}  // namespace

// Only this table has open and release, since its handlers depend on the descriptor in
// private_data. The handlers of the other two look up what they need on each call.
const file_operations ubi_vol_cdev_operations = {
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
    .fsync = vol_cdev_fsync,
};

const file_operations ubi_cdev_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ubi_cdev_ioctl,
};

const file_operations ubi_ctrl_cdev_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ctrl_cdev_ioctl,
};

}  // namespace zavik
