// The volume interface for kernel users: handles opened by number, name or
// node path, checked LEB operations through them, device and volume facts,
// and registration for volume events.
#include "ubi.h"

#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/namei.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Gives kernel users a handle to a volume and checks their requests against it before passing them
// to the EBA and wear-levelling code. ubi_open_volume counts the opener in the volume under the
// requested mode and keeps a device reference until ubi_close_volume undoes both; the openers by
// name and by path end up there too. Openers report failure through ERR_PTR, so the result needs
// an IS_ERR test, not a null test. The LEB calls stop with -EBADF while the volume's upd_marker is
// set.
void ubi_do_get_device_info(ubi_device *ubi, ubi_device_info *di) {
  di->ubi_num = ubi->ubi_num;
  di->leb_size = ubi->leb_size;
  di->leb_start = ubi->leb_start;
  di->min_io_size = ubi->min_io_size;
  di->max_write_size = ubi->max_write_size;
  di->ro_mode = ubi->ro_mode;
  di->cdev = ubi->cdev.dev;
}

int ubi_get_device_info(int ubi_num, ubi_device_info *di) {
  if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
    return -EINVAL;
  ubi_device *ubi = ubi_get_device(ubi_num);
  if (!ubi)
    return -ENODEV;
  ubi_do_get_device_info(ubi, di);
  ubi_put_device(ubi);
  return 0;
}

void ubi_do_get_volume_info(ubi_device *ubi, ubi_volume *vol, ubi_volume_info *vi) {
  vi->vol_id = vol->vol_id;
  vi->ubi_num = ubi->ubi_num;
  vi->size = vol->reserved_pebs;
  vi->used_bytes = vol->used_bytes;
  vi->vol_type = vol->vol_type;
  vi->corrupted = vol->corrupted;
  vi->upd_marker = vol->upd_marker;
  vi->alignment = vol->alignment;
  vi->usable_leb_size = vol->usable_leb_size;
  vi->name_len = vol->name_len;
  vi->name = vol->name;
  vi->cdev = vol->cdev.dev;
}

void ubi_get_volume_info(ubi_volume_desc *desc, ubi_volume_info *vi) {
  ubi_do_get_volume_info(desc->vol->ubi, desc->vol, vi);
}

// Takes in turn a device reference, the descriptor, a place in the mode's count and a volume
// reference. Once the descriptor is complete, a failure is undone by ubi_close_volume; before
// that, the labels at the end release what exists.
ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode) {
  int err;
  ubi_volume_desc *desc;
  ubi_volume *vol;
  if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  if (mode != UBI_READONLY && mode != UBI_READWRITE && mode != UBI_EXCLUSIVE && mode != UBI_METAONLY)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  ubi_device *ubi = ubi_get_device(ubi_num);
  if (!ubi)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-ENODEV));
  if (vol_id < 0 || vol_id >= ubi->vtbl_slots) {
    err = -EINVAL;
    goto out_put_ubi;
  }
  desc = static_cast<ubi_volume_desc *>(kmalloc(sizeof(ubi_volume_desc), GFP_KERNEL));
  if (!desc) {
    err = -ENOMEM;
    goto out_put_ubi;
  }
  // err is set ahead of the tests, so the jumps to out_free report -ENODEV for an empty slot and
  // -EBUSY for a mode conflict.
  err = -ENODEV;
  vol = ubi->volumes[vol_id];
  if (!vol)
    goto out_free;
  err = -EBUSY;
  // Readers share the volume with one writer and one metadata user; exclusive use needs it free of
  // all others. With one writer open, another UBI_READWRITE gets -EBUSY while UBI_READONLY and
  // UBI_METAONLY still succeed.
  switch (mode) {
  case UBI_READONLY:
    if (vol->exclusive)
      goto out_free;
    vol->readers += 1;
    break;
  case UBI_READWRITE:
    if (vol->exclusive || vol->writers > 0)
      goto out_free;
    vol->writers += 1;
    break;
  case UBI_EXCLUSIVE:
    if (vol->exclusive || vol->writers || vol->readers || vol->metaonly)
      goto out_free;
    vol->exclusive = 1;
    break;
  case UBI_METAONLY:
    if (vol->metaonly || vol->exclusive)
      goto out_free;
    vol->metaonly = 1;
    break;
  }
  get_device(&vol->dev);
  vol->ref_count += 1;
  desc->vol = vol;
  desc->mode = mode;

  // The first opener checks the volume's content, and the mutex makes later openers wait for that
  // result instead of checking again. A result of 1 marks the volume corrupted yet lets the open
  // succeed; a negative result fails it and leaves checked unset, so the next open tries again.
  mutex_lock(&ubi->ckvol_mutex);
  if (!vol->checked) {
    err = ubi_check_volume(ubi, vol_id);
    if (err < 0) {
      mutex_unlock(&ubi->ckvol_mutex);
      ubi_close_volume(desc);
      return static_cast<ubi_volume_desc *>(ERR_PTR(err));
    }
    if (err == 1) {
      ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
      vol->corrupted = 1;
    }
    vol->checked = 1;
  }
  mutex_unlock(&ubi->ckvol_mutex);
  return desc;

out_free:
  kfree(desc);
out_put_ubi:
  ubi_err(ubi, "cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
  ubi_put_device(ubi);
  return static_cast<ubi_volume_desc *>(ERR_PTR(err));
}

ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode) {
  if (!name)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  // Looking at no more than UBI_VOL_NAME_MAX + 1 bytes is enough to recognise a name that is too
  // long, and it bounds the scan.
  int len = static_cast<int>(strnlen(name, UBI_VOL_NAME_MAX + 1));
  if (len > UBI_VOL_NAME_MAX)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  ubi_device *ubi = ubi_get_device(ubi_num);
  if (!ubi)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-ENODEV));
  int vol_id = -1;
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    ubi_volume *vol = ubi->volumes[i];
    if (vol && len == vol->name_len && !strcmp(name, vol->name)) {
      vol_id = i;
      break;
    }
  }
  ubi_volume_desc *ret = vol_id >= 0 ? ubi_open_volume(ubi_num, vol_id, mode)
                                     : static_cast<ubi_volume_desc *>(ERR_PTR(-ENODEV));
  // This lookup's own reference is dropped on success too, as ubi_open_volume has taken another
  // for the handle.
  ubi_put_device(ubi);
  return ret;
}

ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode) {
  if (!pathname || !*pathname)
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  path p;
  int error = kern_path(pathname, WALK_FOLLOW, &p);
  if (error)
    return static_cast<ubi_volume_desc *>(ERR_PTR(error));
  const inode *ino = d_backing_inode(p.dentry);
  umode_t mode_bits = ino->i_mode;
  u32 rdev = ino->i_rdev;
  // The mode bits and device number are copied out first, because the inode may go away once the
  // path is released.
  path_put(&p);
  if (!S_ISCHR(mode_bits))
    return static_cast<ubi_volume_desc *>(ERR_PTR(-EINVAL));
  int ubi_num = ubi_major2num(static_cast<int>(MAJOR(rdev)));
  // Minor numbers of volumes start at 1: minor 3 means volume 2, while minor 0 gives -1 and so
  // -ENODEV.
  int vol_id = static_cast<int>(MINOR(rdev)) - 1;
  if (vol_id >= 0 && ubi_num >= 0)
    return ubi_open_volume(ubi_num, vol_id, mode);
  return static_cast<ubi_volume_desc *>(ERR_PTR(-ENODEV));
}

// Frees desc, which must not be used afterwards. ubi is fetched at the top because vol should not
// be touched once put_device has dropped its reference.
void ubi_close_volume(ubi_volume_desc *desc) {
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  switch (desc->mode) {
  case UBI_READONLY:
    vol->readers -= 1;
    break;
  case UBI_READWRITE:
    vol->writers -= 1;
    break;
  case UBI_EXCLUSIVE:
    vol->exclusive = 0;
    break;
  case UBI_METAONLY:
    vol->metaonly = 0;
    break;
  }
  vol->ref_count -= 1;
  kfree(desc);
  put_device(&vol->dev);
  ubi_put_device(ubi);
}

namespace {

// The range checks every LEB read shares; 0 when the request is sound.
int leb_read_sanity_check(const ubi_volume_desc *desc, int lnum, int offset, int len) {
  const ubi_volume *vol = desc->vol;
  int vol_id = vol->vol_id;
  if (vol_id < 0 || vol_id >= vol->ubi->vtbl_slots || lnum < 0 || lnum >= vol->used_ebs || offset < 0 || len < 0 ||
      offset + len > vol->usable_leb_size)
    return -EINVAL;
  // The last LEB of a static volume may be partly filled: with last_eb_bytes 1000, a read of 200
  // bytes at offset 900 ends at 1100 and is refused.
  if (vol->vol_type == UBI_STATIC_VOLUME && lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
    return -EINVAL;
  if (vol->upd_marker)
    return -EBADF;
  return 0;
}

}  // namespace

namespace {

// A checked read through `read`, which reaches the LEB; an uncorrectable
// static LEB marks its volume corrupted.
template <typename Read>
int checked_leb_read(ubi_volume_desc *desc, int lnum, int offset, int len, Read &&read) {
  ubi_volume *vol = desc->vol;
  int err = leb_read_sanity_check(desc, lnum, offset, len);
  if (err < 0)
    return err;
  // Empty reads succeed, but only after the checks, so a bad lnum is still reported.
  if (len == 0)
    return 0;
  err = read(vol->ubi, vol);
  if (err == -EBADMSG && vol->vol_type == UBI_STATIC_VOLUME) {
    ubi_warn(vol->ubi, "mark volume %d as corrupted", vol->vol_id);
    vol->corrupted = 1;
  }
  return err;
}

}  // namespace

int ubi_leb_read(ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check) {
  return checked_leb_read(desc, lnum, offset, len, [&](ubi_device *ubi, ubi_volume *vol) {
    return ubi_eba_read_leb(ubi, vol, lnum, buf, offset, len, check);
  });
}

int ubi_leb_read_sg(ubi_volume_desc *desc, int lnum, ubi_sgl *sgl, int offset, int len, int check) {
  return checked_leb_read(desc, lnum, offset, len, [&](ubi_device *ubi, ubi_volume *vol) {
    return ubi_eba_read_leb_sg(ubi, vol, sgl, lnum, offset, len, check);
  });
}

namespace {

// The checks the changing calls share, in their order.
int leb_change_check(const ubi_volume_desc *desc, int lnum) {
  const ubi_volume *vol = desc->vol;
  if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
    return -EROFS;
  if (lnum < 0 || lnum >= vol->reserved_pebs)
    return -EINVAL;
  if (vol->upd_marker)
    return -EBADF;
  return 0;
}

}  // namespace

// Writes whole I/O units to a dynamic volume. offset and len are tested with a mask, which works
// because min_io_size is a power of two: with 2048, 4096 & 2047 is 0 while 1000 & 2047 is not.
int ubi_leb_write(ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len) {
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  if (vol->vol_id < 0 || vol->vol_id >= ubi->vtbl_slots)
    return -EINVAL;
  if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
    return -EROFS;
  if (lnum < 0 || lnum >= vol->reserved_pebs || offset < 0 || len < 0 || offset + len > vol->usable_leb_size ||
      offset & (ubi->min_io_size - 1) || len & (ubi->min_io_size - 1))
    return -EINVAL;
  if (vol->upd_marker)
    return -EBADF;
  if (len == 0)
    return 0;
  return ubi_eba_write_leb(ubi, vol, lnum, buf, offset, len);
}

// Replaces the content of an LEB as a whole, which is why there is no offset. A len of 0 returns 0
// and leaves the old content in place.
int ubi_leb_change(ubi_volume_desc *desc, int lnum, const void *buf, int len) {
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  if (vol->vol_id < 0 || vol->vol_id >= ubi->vtbl_slots)
    return -EINVAL;
  if (desc->mode == UBI_READONLY || vol->vol_type == UBI_STATIC_VOLUME)
    return -EROFS;
  if (lnum < 0 || lnum >= vol->reserved_pebs || len < 0 || len > vol->usable_leb_size ||
      len & (ubi->min_io_size - 1))
    return -EINVAL;
  if (vol->upd_marker)
    return -EBADF;
  if (len == 0)
    return 0;
  return ubi_eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}

// Unlike ubi_leb_unmap, this also flushes the pending work for the LEB, so the erase of its old
// PEB is not left for later.
int ubi_leb_erase(ubi_volume_desc *desc, int lnum) {
  ubi_volume *vol = desc->vol;
  int err = leb_change_check(desc, lnum);
  if (err)
    return err;
  err = ubi_eba_unmap_leb(vol->ubi, vol, lnum);
  if (err)
    return err;
  return ubi_wl_flush(vol->ubi, vol->vol_id, lnum);
}

int ubi_leb_unmap(ubi_volume_desc *desc, int lnum) {
  int err = leb_change_check(desc, lnum);
  if (err)
    return err;
  return ubi_eba_unmap_leb(desc->vol->ubi, desc->vol, lnum);
}

int ubi_leb_map(ubi_volume_desc *desc, int lnum) {
  int err = leb_change_check(desc, lnum);
  if (err)
    return err;
  // An LEB that is mapped already is refused with -EBADMSG, which here reports a state and not an
  // ECC failure.
  if (ubi_eba_is_mapped(desc->vol, lnum))
    return -EBADMSG;
  // A write of zero bytes from a null buffer maps the LEB without storing data.
  return ubi_eba_write_leb(desc->vol->ubi, desc->vol, lnum, nullptr, 0, 0);
}

int ubi_is_mapped(ubi_volume_desc *desc, int lnum) {
  ubi_volume *vol = desc->vol;
  if (lnum < 0 || lnum >= vol->reserved_pebs)
    return -EINVAL;
  if (vol->upd_marker)
    return -EBADF;
  return ubi_eba_is_mapped(vol, lnum) ? 1 : 0;
}

int ubi_sync(int ubi_num) {
  ubi_device *ubi = ubi_get_device(ubi_num);
  if (!ubi)
    return -ENODEV;
  mtd_sync(ubi->mtd);
  ubi_put_device(ubi);
  return 0;
}

int ubi_flush(int ubi_num, int vol_id, int lnum) {
  ubi_device *ubi = ubi_get_device(ubi_num);
  if (!ubi)
    return -ENODEV;
  int err = ubi_wl_flush(ubi, vol_id, lnum);
  ubi_put_device(ubi);
  return err;
}

// nb joins the chain before the walk over existing volumes, so one announced in between is not
// missed. That walk runs under ubi_devices_mutex and is left out when ignore_existing is set.
int ubi_register_volume_notifier(notifier_block *nb, int ignore_existing) {
  int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
  if (err != 0)
    return err;
  if (ignore_existing)
    return 0;
  mutex_lock(&ubi_devices_mutex);
  ubi_enumerate_volumes(nb);
  mutex_unlock(&ubi_devices_mutex);
  return 0;
}

int ubi_unregister_volume_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}

}  // namespace zavik
