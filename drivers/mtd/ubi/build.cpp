// UBI devices: attaching an MTD device (geometry, scan, auto-resize, nodes,
// background thread), detaching it, the registry with its references, the
// volume notifier chain, device attributes and the start-up routine.
#include "ubi.h"

#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/miscdevice.h>
#include <zavik/namei.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

// Registry indexed by UBI device number, with null for a free slot. Attaching fills the slot
// before the device's nodes appear, and detaching empties it before the teardown starts, so a
// lookup does not find a device that is being taken apart.
ubi_device *ubi_devices[UBI_MAX_DEVICES];
// ubi_init and ubi_auto_attach hold this around ubi_attach_mtd_dev, which does not take it itself.
// It keeps the checks for a free slot and for an MTD device already in use valid until the slot is
// filled.
DEFINE_MUTEX(ubi_devices_mutex);
// A blocking chain, so listeners may sleep; the ubiblock one does, as it takes mutexes.
BLOCKING_NOTIFIER_HEAD(ubi_notifiers);
kmem_cache *ubi_wl_entry_slab;

namespace {

ssize_t version_show(class_ *, class_attribute *, char *buf) { return sprintf(buf, "%d\n", UBI_VERSION); }
class_attribute ubi_version = {{"version", 0444}, version_show, nullptr};
attribute *ubi_class_attrs[] = {&ubi_version.attr, nullptr};
attribute_group ubi_class_group = {.attrs = ubi_class_attrs};
const attribute_group *ubi_class_groups[] = {&ubi_class_group, nullptr};

miscdevice ubi_ctrl_cdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "ubi_ctrl",
    .fops = &ubi_ctrl_cdev_operations,
};

}  // namespace

class_ ubi_class = {.name = "ubi", .owner = nullptr, .class_groups = ubi_class_groups};

// Takes two references: ref_count, which ubi_detach_mtd_dev checks, and one on the embedded
// device, which keeps the memory until dev_release. Returns null for a number out of range or an
// empty slot. The caller pairs it with ubi_put_device.
ubi_device *ubi_get_device(int ubi_num) {
  if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
    return nullptr;
  ubi_device *ubi = ubi_devices[ubi_num];
  if (ubi) {
    ubi_assert(ubi->ref_count >= 0);
    ubi->ref_count += 1;
    get_device(&ubi->dev);
  }
  return ubi;
}

// The count is lowered first because put_device may free the record.
void ubi_put_device(ubi_device *ubi) {
  ubi->ref_count -= 1;
  put_device(&ubi->dev);
}

// Goes through ubi_get_device, so the caller owns a reference and has to drop it.
ubi_device *ubi_get_by_major(int major) {
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device *ubi = ubi_devices[i];
    if (ubi && static_cast<int>(MAJOR(ubi->cdev.dev)) == major)
      return ubi_get_device(i);
  }
  return nullptr;
}

// Takes no reference: the number says which device had this major at the time of the call, and
// nothing keeps that device attached. Returns -ENODEV without a match.
int ubi_major2num(int major) {
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device *ubi = ubi_devices[i];
    if (ubi && static_cast<int>(MAJOR(ubi->cdev.dev)) == major)
      return ubi->ubi_num;
  }
  return -ENODEV;
}

// The description lives on this stack, so a listener has to copy what it wants to keep after the
// call.
int ubi_volume_notify(ubi_device *ubi, ubi_volume *vol, int ntype) {
  ubi_notification nt;
  ubi_do_get_device_info(ubi, &nt.di);
  ubi_do_get_volume_info(ubi, vol, &nt.vi);
  return blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
}

// Sends the event once per existing volume, to nb alone if one is given and to the whole chain
// otherwise. device_mutex stays held during the callbacks, so a listener must not take it. The
// result is the number of volumes reported; what the callbacks return is ignored.
int ubi_notify_all(ubi_device *ubi, int ntype, notifier_block *nb) {
  ubi_notification nt;
  int count = 0;
  ubi_do_get_device_info(ubi, &nt.di);
  mutex_lock(&ubi->device_mutex);
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    if (!ubi->volumes[i])
      continue;
    ubi_do_get_volume_info(ubi, ubi->volumes[i], &nt.vi);
    if (nb)
      nb->notifier_call(nb, ntype, &nt);
    else
      blocking_notifier_call_chain(&ubi_notifiers, ntype, &nt);
    count += 1;
  }
  mutex_unlock(&ubi->device_mutex);
  return count;
}

// Tells one listener about volumes that exist already, as if they had just been added. Numbers may
// have gaps, so empty slots are skipped, and a reference holds each device while its volumes are
// walked.
int ubi_enumerate_volumes(notifier_block *nb) {
  int count = 0;
  for (int i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi_device *ubi = ubi_get_device(i);
    if (!ubi)
      continue;
    count += ubi_notify_all(ubi, UBI_VOLUME_ADDED, nb);
    ubi_put_device(ubi);
  }
  return count;
}

namespace {

// ---- Device attributes ----

enum dev_attr_kind {
  ATTR_EB_SIZE,
  ATTR_AVAIL,
  ATTR_TOTAL,
  ATTR_VOLUMES,
  ATTR_MAX_EC,
  ATTR_RSVD_BAD,
  ATTR_BAD,
  ATTR_MAX_VOLS,
  ATTR_MIN_IO,
  ATTR_BGT,
  ATTR_MTD_NUM,
  ATTR_RO,
};

// attr must stay the first member, because dev_attribute_show casts a device_attribute pointer
// back to this type.
struct ubi_dev_attribute {
  device_attribute attr;
  dev_attr_kind kind;
};

ssize_t dev_attribute_show(device *dev, device_attribute *attr, char *buf) {
  // The record may be detached meanwhile: find it again by number.
  ubi_device *ubi = container_of(dev, ubi_device, dev);
  ubi = ubi_get_device(ubi->ubi_num);
  // The number may belong to a newer device by now. The record found must be the one that owns
  // this attribute; if not, its reference is dropped again.
  if (!ubi || &ubi->dev != dev) {
    if (ubi)
      ubi_put_device(ubi);
    return -ENODEV;
  }
  int v = 0;
  switch (reinterpret_cast<ubi_dev_attribute *>(attr)->kind) {
  case ATTR_EB_SIZE: v = ubi->leb_size; break;
  case ATTR_AVAIL: v = ubi->avail_pebs; break;
  case ATTR_TOTAL: v = ubi->good_peb_count; break;
  // vol_count includes UBI's internal volumes, which are left out of the figure shown to users.
  case ATTR_VOLUMES: v = ubi->vol_count - UBI_INT_VOL_COUNT; break;
  case ATTR_MAX_EC: v = ubi->max_ec; break;
  case ATTR_RSVD_BAD: v = ubi->beb_rsvd_pebs; break;
  case ATTR_BAD: v = ubi->bad_peb_count; break;
  case ATTR_MAX_VOLS: v = ubi->vtbl_slots; break;
  case ATTR_MIN_IO: v = ubi->min_io_size; break;
  case ATTR_BGT: v = ubi->thread_enabled; break;
  case ATTR_MTD_NUM: v = ubi->mtd->index; break;
  case ATTR_RO: v = ubi->ro_mode; break;
  }
  // The value is already copied into v, so the reference can go before the text is written.
  ubi_put_device(ubi);
  return sprintf(buf, "%d\n", v);
}

// The first argument becomes both the variable's suffix and the name in sysfs, so renaming one
// changes what user space sees. The mode is read-only and there is no store routine.
#define UBI_DEV_ATTR(n, k) ubi_dev_attribute dev_##n = {{{#n, 0444}, dev_attribute_show, nullptr}, k}
UBI_DEV_ATTR(eraseblock_size, ATTR_EB_SIZE);
UBI_DEV_ATTR(avail_eraseblocks, ATTR_AVAIL);
UBI_DEV_ATTR(total_eraseblocks, ATTR_TOTAL);
UBI_DEV_ATTR(volumes_count, ATTR_VOLUMES);
UBI_DEV_ATTR(max_ec, ATTR_MAX_EC);
UBI_DEV_ATTR(reserved_for_bad, ATTR_RSVD_BAD);
UBI_DEV_ATTR(bad_peb_count, ATTR_BAD);
UBI_DEV_ATTR(max_vol_count, ATTR_MAX_VOLS);
UBI_DEV_ATTR(min_io_size, ATTR_MIN_IO);
UBI_DEV_ATTR(bgt_enabled, ATTR_BGT);
UBI_DEV_ATTR(mtd_num, ATTR_MTD_NUM);
UBI_DEV_ATTR(ro_mode, ATTR_RO);

// A new attribute needs an entry here, a kind in dev_attr_kind and a case in dev_attribute_show.
// The null ends the list.
attribute *ubi_dev_attrs[] = {
    &dev_eraseblock_size.attr.attr, &dev_avail_eraseblocks.attr.attr, &dev_total_eraseblocks.attr.attr,
    &dev_volumes_count.attr.attr,   &dev_max_ec.attr.attr,            &dev_reserved_for_bad.attr.attr,
    &dev_bad_peb_count.attr.attr,   &dev_max_vol_count.attr.attr,     &dev_min_io_size.attr.attr,
    &dev_bgt_enabled.attr.attr,     &dev_mtd_num.attr.attr,           &dev_ro_mode.attr.attr,
    nullptr};
attribute_group ubi_dev_group = {.attrs = ubi_dev_attrs};
const attribute_group *ubi_dev_groups[] = {&ubi_dev_group, nullptr};

// Runs when the last device reference goes and frees the record. That is why code after
// device_initialize gives the record up with put_device rather than kfree.
void dev_release(device *dev) { kfree(container_of(dev, ubi_device, dev)); }

// Covers the slots of the volume table; internal volumes are freed separately by
// ubi_free_internal_volumes.
void kill_volumes(ubi_device *ubi) {
  for (int i = 0; i < ubi->vtbl_slots; i++)
    if (ubi->volumes[i])
      ubi_free_volume(ubi, ubi->volumes[i]);
}

// Creates the device's node first and then those of its volumes. A failure is undone here, so the
// caller must not call uif_close after it.
int uif_init(ubi_device *ubi) {
  u32 dev;
  int i, err;
  sprintf(ubi->ubi_name, "ubi%d", ubi->ubi_num);
  // One minor for the device itself and one for each volume slot: 128 slots take 129 minors. The
  // unregister calls must pass the same count.
  err = alloc_chrdev_region(&dev, 0, ubi->vtbl_slots + 1, ubi->ubi_name);
  if (err) {
    ubi_err(ubi, "cannot register UBI character devices");
    return err;
  }
  ubi->dev.devt = dev;
  ubi_assert(MINOR(dev) == 0);
  cdev_init(&ubi->cdev, &ubi_cdev_operations);
  dev_set_name(&ubi->dev, "%s", ubi->ubi_name);
  err = cdev_device_add(&ubi->cdev, &ubi->dev);
  if (err)
    goto out_unreg;
  for (i = 0; i < ubi->vtbl_slots; i++) {
    if (!ubi->volumes[i])
      continue;
    err = ubi_add_volume(ubi, ubi->volumes[i]);
    if (err) {
      ubi_err(ubi, "cannot add volume %d", i);
      // With the slot emptied, neither kill_volumes nor the cleanup loop in ubi_attach_mtd_dev
      // touches this volume again.
      ubi->volumes[i] = nullptr;
      goto out_volumes;
    }
  }
  return 0;

out_volumes:
  kill_volumes(ubi);
  cdev_device_del(&ubi->cdev, &ubi->dev);
out_unreg:
  unregister_chrdev_region(ubi->cdev.dev, ubi->vtbl_slots + 1);
  ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->ubi_name, err);
  return err;
}

void uif_close(ubi_device *ubi) {
  kill_volumes(ubi);
  cdev_device_del(&ubi->cdev, &ubi->dev);
  unregister_chrdev_region(ubi->cdev.dev, ubi->vtbl_slots + 1);
}

// Gives the flagged volume the blocks that are still available. In read-only mode it returns
// before the flag is cleared, so a later writable attach can still do the resize.
int autoresize(ubi_device *ubi, int vol_id) {
  ubi_volume_desc desc;
  ubi_volume *vol = ubi->volumes[vol_id];
  int err, old_reserved_pebs = vol->reserved_pebs;
  if (ubi->ro_mode) {
    ubi_warn(ubi, "skip auto-resize because of R/O mode");
    return 0;
  }
  // Cleared in the in-memory table first, so that the record copied from it below no longer has
  // the flag.
  ubi->vtbl[vol_id].flags &= ~UBI_VTBL_AUTORESIZE_FLG;
  // There is nothing to hand out, so writing the record without the flag is the whole job.
  if (ubi->avail_pebs == 0) {
    ubi_vtbl_record vtbl_rec;
    memcpy(&vtbl_rec, &ubi->vtbl[vol_id], sizeof(vtbl_rec));
    err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
    if (err)
      ubi_err(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
  } else {
    desc.vol = vol;
    // The new size is a total, not an increase: 100 reserved blocks with 24 available ask for 124.
    err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->avail_pebs);
    if (err)
      ubi_err(ubi, "cannot auto-resize volume %d", vol_id);
  }
  if (err)
    return err;
  ubi_msg(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
          vol->reserved_pebs);
  return 0;
}

}  // namespace

// Carries out queued work one piece at a time until kthread_stop. It sleeps while there is no
// work, the device is read-only or the thread is disabled, so whoever changes one of these has to
// wake it.
int ubi_thread(void *u) {
  int failures = 0;
  auto *ubi = static_cast<ubi_device *>(u);
  ubi_msg(ubi, "background thread \"%s\" started, PID %d", ubi->bgt_name, current->pid);
  for (;;) {
    if (kthread_should_stop())
      break;
    if (list_empty(&ubi->works) || ubi->ro_mode || !ubi->thread_enabled || ubi->dbg.disable_bgt) {
      // The state is set before the second stop check. kthread_stop sets its flag and then wakes
      // the thread, so a stop that comes after the check makes schedule return instead of being
      // slept through.
      set_current_state(TASK_INTERRUPTIBLE);
      if (kthread_should_stop()) {
        set_current_state(TASK_RUNNING);
        break;
      }
      schedule();
      continue;
    }
    int err = ubi_wl_do_work(ubi);
    if (err) {
      ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_name, err);
      if (failures++ > WL_MAX_FAILURES) {
        // Something is badly wrong: stop trying.
        ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_name, WL_MAX_FAILURES);
        // Either setting makes the test at the top of the loop choose sleep. The thread therefore
        // idles instead of exiting, and ubi_detach_mtd_dev can still stop it in the usual way.
        ubi_ro_mode(ubi);
        ubi->thread_enabled = 0;
        continue;
      }
    } else {
      // One success clears the count, so scattered failures do not add up to a shutdown.
      failures = 0;
    }
    cond_resched();
  }
  ubi->thread_enabled = 0;
  return 0;
}

// Returns the device number, or a negative error. The caller holds ubi_devices_mutex and brings a
// reference on mtd: on success the UBI device keeps it until it is detached, on failure it remains
// the caller's to drop.
int ubi_attach_mtd_dev(mtd_info *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024) {
  ubi_device *ubi;
  int i, err;

  // Zero asks for the default UBI_BEB_LIMIT, so a caller cannot request an allowance of none.
  if (max_beb_per1024 < 0 || max_beb_per1024 > 768)
    return -EINVAL;
  if (!max_beb_per1024)
    max_beb_per1024 = UBI_BEB_LIMIT;

  for (i = 0; i < UBI_MAX_DEVICES; i++) {
    ubi = ubi_devices[i];
    if (ubi && mtd->index == ubi->mtd->index) {
      pr_err("ubi: mtd%d is already attached to ubi%d\n", mtd->index, i);
      return -EEXIST;
    }
  }
  if (mtd->type == MTD_UBIVOLUME) {
    pr_err("ubi: refuse attaching mtd%d - it is already emulated on top of UBI\n", mtd->index);
    return -EINVAL;
  }
  if (mtd->type == MTD_MLCNANDFLASH) {
    pr_err("ubi: refuse attaching mtd%d - MLC NAND is not supported\n", mtd->index);
    return -EINVAL;
  }
  // -1 takes the lowest free number: with 0 and 2 in use the new device becomes 1. When no slot is
  // free the loop ends with ubi_num equal to UBI_MAX_DEVICES.
  if (ubi_num == -1) {
    for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
      if (!ubi_devices[ubi_num])
        break;
    if (ubi_num == UBI_MAX_DEVICES) {
      pr_err("ubi: only %d UBI devices may be created\n", UBI_MAX_DEVICES);
      return -ENFILE;
    }
  } else {
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
      return -EINVAL;
    if (ubi_devices[ubi_num]) {
      pr_err("ubi: ubi%i already exists\n", ubi_num);
      return -EEXIST;
    }
  }

  ubi = static_cast<ubi_device *>(kzalloc(sizeof(ubi_device), GFP_KERNEL));
  if (!ubi)
    return -ENOMEM;
  // From here on the record is reference counted, and the error path ends in put_device, which
  // frees it through dev_release.
  device_initialize(&ubi->dev);
  ubi->dev.release = dev_release;
  ubi->dev.cls = &ubi_class;
  ubi->dev.groups = ubi_dev_groups;
  ubi->mtd = mtd;
  ubi->ubi_num = ubi_num;
  ubi->vid_hdr_offset = vid_hdr_offset;
  // Zero is a valid volume number, so the zeroed memory would name volume 0; -1 stands for no
  // volume to resize.
  ubi->autoresize_vol_id = -1;
  mutex_init(&ubi->buf_mutex);
  mutex_init(&ubi->ckvol_mutex);
  mutex_init(&ubi->device_mutex);
  init_rwsem(&ubi->fm_eba_sem);
  init_rwsem(&ubi->fm_protect);

  ubi_msg(ubi, "attaching mtd%d", mtd->index);
  // Stored before ubi_io_init runs, since the allowance is not among that call's arguments.
  ubi->bad_peb_limit = max_beb_per1024;
  err = ubi_io_init(ubi, vid_hdr_offset);
  if (err)
    goto out_free;
  // Preset for the allocation below, whose failure gives no code of its own.
  err = -ENOMEM;
  ubi->peb_buf = vmalloc(ubi->peb_size);
  if (!ubi->peb_buf)
    goto out_free;

  err = ubi_attach(ubi, 0);
  if (err) {
    ubi_err(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
    goto out_free;
  }
  if (ubi->autoresize_vol_id != -1) {
    err = autoresize(ubi, ubi->autoresize_vol_id);
    if (err)
      goto out_detach;
  }

  // The slot is filled before uif_init makes the attributes visible, because dev_attribute_show
  // looks the device up by number and would answer -ENODEV for an empty slot.
  ubi_devices[ubi_num] = ubi;
  err = uif_init(ubi);
  if (err)
    goto out_detach;
  err = ubi_debugfs_init_dev(ubi);
  if (err)
    goto out_uif;

  // A thread made by kthread_create does not run until it is woken, so it cannot touch the device
  // while a failure could still undo the attach.
  ubi->bgt_thread = kthread_create(ubi_thread, ubi, "%s", ubi->bgt_name);
  if (IS_ERR(ubi->bgt_thread)) {
    err = PTR_ERR<int>(ubi->bgt_thread);
    ubi->bgt_thread = nullptr;
    ubi_err(ubi, "cannot spawn \"%s\", error %d", ubi->bgt_name, err);
    goto out_debugfs;
  }

  ubi_msg(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
          static_cast<unsigned long long>(ubi->flash_size >> 20));
  ubi_msg(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_size, ubi->peb_size >> 10, ubi->leb_size);
  ubi_msg(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->max_write_size,
          ubi->hdrs_min_io_size);
  ubi_msg(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset, ubi->vid_hdr_aloffset,
          ubi->leb_start);
  ubi_msg(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_peb_count, ubi->bad_peb_count,
          ubi->corr_peb_count);
  ubi_msg(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d", ubi->vol_count - UBI_INT_VOL_COUNT,
          UBI_INT_VOL_COUNT, ubi->vtbl_slots);
  ubi_msg(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
          ubi->mean_ec, UBI_WL_THRESHOLD, static_cast<unsigned>(ubi->image_seq));
  ubi_msg(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
          ubi->avail_pebs, ubi->rsvd_pebs, ubi->beb_rsvd_pebs);

  // Enabled before the wake-up; a thread that ran first would find itself disabled and go back to
  // sleep.
  ubi->thread_enabled = 1;
  wake_up_process(ubi->bgt_thread);
  ubi_notify_all(ubi, UBI_VOLUME_ADDED, nullptr);
  return ubi_num;

// Each label falls through to the next, undoing the steps in reverse. A failed uif_init enters at
// out_detach because it has already removed its own nodes.
out_debugfs:
  ubi_debugfs_exit_dev(ubi);
out_uif:
  uif_close(ubi);
out_detach:
  ubi_devices[ubi_num] = nullptr;
  ubi_wl_close(ubi);
  ubi_free_internal_volumes(ubi);
  // User volumes that never got nodes are plain records.
  for (i = 0; i < ubi->vtbl_slots; i++) {
    if (!ubi->volumes[i])
      continue;
    ubi_eba_replace_table(ubi->volumes[i], nullptr);
    kfree(ubi->volumes[i]);
    ubi->volumes[i] = nullptr;
  }
  vfree(ubi->vtbl);
out_free:
  // When ubi_io_init failed the buffer is still null, which vfree accepts.
  vfree(ubi->peb_buf);
  put_device(&ubi->dev);
  return err;
}

// Returns -EBUSY while others hold references, unless anyway is set, in which case it logs the
// count and carries on.
int ubi_detach_mtd_dev(int ubi_num, int anyway) {
  if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
    return -EINVAL;
  ubi_device *ubi = ubi_get_device(ubi_num);
  if (!ubi)
    return -EINVAL;
  // The lookup's own reference is dropped so that ref_count shows what others hold. The record
  // stays valid through the reference from device_initialize, which the last put_device here gives
  // up.
  ubi_put_device(ubi);
  if (ubi->ref_count) {
    if (!anyway)
      return -EBUSY;
    ubi_err(ubi, "%s reference count %d, destroy anyway", ubi->ubi_name, ubi->ref_count);
  }
  // Emptied before the listeners are told, so ubi_get_device hands out no new references while the
  // volumes are going away.
  ubi_devices[ubi_num] = nullptr;
  ubi_assert(ubi_num == ubi->ubi_num);
  // Sent while the volumes still exist; the ubiblock listener removes its block devices at this
  // point.
  ubi_notify_all(ubi, UBI_VOLUME_REMOVED, nullptr);
  ubi_msg(ubi, "detaching mtd%d", ubi->mtd->index);

  // The thread works on the structures freed below, so it has to be stopped first.
  if (ubi->bgt_thread)
    kthread_stop(ubi->bgt_thread);
  ubi_debugfs_exit_dev(ubi);
  uif_close(ubi);
  ubi_wl_close(ubi);
  ubi_free_internal_volumes(ubi);
  vfree(ubi->vtbl);
  vfree(ubi->peb_buf);
  ubi_msg(ubi, "mtd%d is detached", ubi->mtd->index);
  // Drops the MTD reference that came with the attach; the log line above still needed the device.
  put_mtd_device(ubi->mtd);
  put_device(&ubi->dev);
  return 0;
}

namespace {

// Parameter text: a number, a name, or the path of an MTD character node.
mtd_info *open_mtd_by_chdev(const char *mtd_dev) {
  if (!mtd_dev || !*mtd_dev)
    return static_cast<mtd_info *>(ERR_PTR(-EINVAL));
  path p;
  int err = kern_path(mtd_dev, WALK_FOLLOW, &p);
  if (err)
    return static_cast<mtd_info *>(ERR_PTR(err));
  inode *ino = d_backing_inode(p.dentry);
  // The fields are copied out because the inode may go away once path_put drops the path.
  u16 mode = ino->i_mode;
  u32 rdev = ino->i_rdev;
  path_put(&p);
  // Character and block devices number their majors separately, so the node's type has to be
  // checked along with its major.
  if (MAJOR(rdev) != MTD_CHAR_MAJOR || !S_ISCHR(mode))
    return static_cast<mtd_info *>(ERR_PTR(-EINVAL));
  int minor = static_cast<int>(MINOR(rdev));
  if (minor & 1)
    // The odd minors are the read-only nodes: no writing UBI on them.
    return static_cast<mtd_info *>(ERR_PTR(-EINVAL));
  // Each MTD device has two minors, a writable and a read-only one, so minor 6 is mtd3.
  return get_mtd_device(nullptr, minor / 2);
}

// Text that is a number to its last character selects by index, and base 0 also accepts "0x10" for
// 16. Other text, such as "3abc", is tried as a name and then, only if that gives -ENODEV, as a
// path. A device returned here carries a reference that the caller must drop or pass on.
mtd_info *open_mtd_device(const char *mtd_dev) {
  char *endp;
  int mtd_num = static_cast<int>(simple_strtoul(mtd_dev, &endp, 0));
  mtd_info *mtd;
  if (*endp != '\0' || mtd_dev == endp) {
    mtd = get_mtd_device_nm(mtd_dev);
    if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV)
      mtd = open_mtd_by_chdev(mtd_dev);
  } else {
    mtd = get_mtd_device(nullptr, mtd_num);
  }
  return mtd;
}

// Whether every good block from `from` to the end starts with erased bytes.
bool mtd_blocks_erased(mtd_info *mtd, s64 from) {
  for (s64 offset = from; static_cast<u64>(offset) < mtd->size; offset += mtd->erasesize) {
    if (mtd_can_have_bb(mtd) && mtd_block_isbad(mtd, offset))
      continue;
    size_t len;
    u8 head[4];
    int err = mtd_read(mtd, offset, sizeof(head), &len, head);
    // -EUCLEAN means that bit flips were corrected, so the bytes are still good to compare.
    if ((err && err != -EUCLEAN) || len != sizeof(head) || !ubi_check_pattern(head, 0xFF, sizeof(head)))
      return false;
  }
  return true;
}

// Attaches "ubi", or else "data", when it starts with an EC header.
void ubi_auto_attach() {
  mtd_info *mtd = open_mtd_device("ubi");
  // "data" is tried when "ubi" cannot be opened, not when "ubi" lacks the header.
  if (IS_ERR(mtd))
    mtd = open_mtd_device("data");
  if (IS_ERR(mtd))
    return;
  size_t len;
  char magic[4];
  s64 offset = 0;
  if (mtd_can_have_bb(mtd)) {
    // Moves offset to the first good block, where the header is looked for. With 131072-byte
    // blocks and block 0 bad, the read below starts at 131072.
    while (mtd_block_isbad(mtd, offset)) {
      offset += mtd->erasesize;
      if (static_cast<u64>(offset) >= mtd->size) {
        pr_err("UBI error: Failed to find a non-bad block on mtd%d\n", mtd->index);
        goto cleanup;
      }
    }
  }
  {
    int err = mtd_read(mtd, offset, 4, &len, reinterpret_cast<u8 *>(magic));
    if ((err && err != -EUCLEAN) || len != 4) {
      pr_err("UBI error: unable to read from mtd%d\n", mtd->index);
      goto cleanup;
    }
  }
  if (memcmp(magic, "UBI#", 4)) {
    // A partition never written holds nothing to attach and is no fault;
    // anything else without the magic is.
    if (!ubi_check_pattern(magic, 0xFF, sizeof(magic)) || !mtd_blocks_erased(mtd, offset + mtd->erasesize))
      pr_err("UBI error: no valid UBI magic found inside mtd%d\n", mtd->index);
    goto cleanup;
  }
  if (mtd->type != MTD_NORFLASH && mtd->type != MTD_NANDFLASH && mtd->type != MTD_DATAFLASH &&
      mtd->type != MTD_MLCNANDFLASH)
    goto cleanup;
  mutex_lock(&ubi_devices_mutex);
  pr_notice("UBI: auto-attach mtd%d\n", mtd->index);
  {
    // -1 takes the lowest free number, and the last zero selects the default bad block allowance.
    int err = ubi_attach_mtd_dev(mtd, -1, 0, 0);
    mutex_unlock(&ubi_devices_mutex);
    if (err < 0) {
      pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
      goto cleanup;
    }
  }
  // Success must not reach the cleanup: the MTD reference now belongs to the attached UBI device.
  return;
cleanup:
  put_mtd_device(mtd);
}

// The class, the control node, the entry cache and debugfs have to be there before the first
// attach, and a failure in one of them undoes the earlier ones. Failures after that point are
// logged and the routine still returns 0.
int ubi_init() {
  int err;
  if (ubi_mtd_devs > UBI_MAX_PARAMS) {
    pr_err("UBI error: too many MTD devices, maximum is %d\n", UBI_MAX_PARAMS);
    return -EINVAL;
  }
  err = class_register(&ubi_class);
  if (err < 0)
    return err;
  err = misc_register(&ubi_ctrl_cdev);
  if (err) {
    pr_err("UBI error: cannot register device\n");
    goto out;
  }
  ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(ubi_wl_entry), 0, 0, nullptr);
  if (!ubi_wl_entry_slab) {
    err = -ENOMEM;
    goto out_dev_unreg;
  }
  err = ubi_debugfs_init();
  if (err)
    goto out_slab;

  // Parameters stand alone: one that cannot be opened or attached is logged and the next is tried.
  // The MTD reference is dropped here only if the attach failed.
  for (int i = 0; i < ubi_mtd_devs; i++) {
    mtd_dev_param *p = &ubi_mtd_dev_param[i];
    cond_resched();
    mtd_info *mtd = open_mtd_device(p->name);
    if (IS_ERR(mtd)) {
      pr_err("UBI error: cannot open mtd %s, error %d\n", p->name, PTR_ERR<int>(mtd));
      continue;
    }
    mutex_lock(&ubi_devices_mutex);
    err = ubi_attach_mtd_dev(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024);
    mutex_unlock(&ubi_devices_mutex);
    if (err < 0) {
      pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
      put_mtd_device(mtd);
    }
  }
  // The automatic choice applies only when no device was named by parameter.
  if (!ubi_mtd_devs)
    ubi_auto_attach();

  // Comes after the attaches because it opens volumes on the devices they created. If it fails,
  // UBI itself carries on without block devices.
  err = ubiblock_init();
  if (err)
    pr_err("UBI error: block: cannot initialize, error %d\n", err);
  return 0;

out_slab:
  kmem_cache_destroy(ubi_wl_entry_slab);
out_dev_unreg:
  misc_deregister(&ubi_ctrl_cdev);
out:
  class_unregister(&ubi_class);
  pr_err("UBI error: cannot initialize UBI, error %d\n", err);
  return err;
}
// The late level lets drivers from earlier levels register their MTD devices before they are
// looked up here.
late_initcall(ubi_init);

}  // namespace

}  // namespace zavik
