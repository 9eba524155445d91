// Volume management: creating, removing, resizing and renaming volumes, and
// each volume's node and sysfs directory. The volume table is written last
// when a volume appears or grows and first when it goes or is renamed.
#include "ubi.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Keeps four views of a volume in step: its slot in ubi->volumes, the PEB counters, its record in
// the volume table, and its device node with sysfs attributes. Creating, removing and resizing
// move PEBs between avail_pebs and rsvd_pebs and go through ubi_change_vtbl_record, while a rename
// rewrites the table for the whole list before touching the volumes. Once the embedded device is
// initialised, the volume's memory belongs to its reference count and is freed by vol_release.
// With chk_gen on, self_check_volumes compares the volumes with the table after these changes.
enum vol_attr_kind { VA_RESERVED, VA_TYPE, VA_NAME, VA_CORRUPTED, VA_ALIGNMENT, VA_USABLE, VA_DATA, VA_UPD };
// attr has to stay the first member, because vol_attribute_show casts the device_attribute pointer
// it receives back to this type to find kind.
struct ubi_vol_attribute {
  device_attribute attr;
  vol_attr_kind kind;
};

// One show function serves all the attributes; kind selects the field to print. Both the lookup of
// the device and the slot comparison can end in -ENODEV, since a sysfs file may still be open
// while its volume goes away.
ssize_t vol_attribute_show(device *dev, device_attribute *attr, char *buf) {
  ubi_volume *vol = container_of(dev, ubi_volume, dev);
  ubi_device *ubi = ubi_get_device(vol->ubi->ubi_num);
  if (!ubi)
    return -ENODEV;
  // ubi_remove_volume empties the slot before it deletes the device, and a new volume could take
  // the same ID, so the pointer itself is compared.
  if (ubi->volumes[vol->vol_id] != vol) {
    // Being removed.
    ubi_put_device(ubi);
    return -ENODEV;
  }
  vol->ref_count += 1;
  ssize_t ret;
  switch (reinterpret_cast<ubi_vol_attribute *>(attr)->kind) {
  case VA_RESERVED: ret = sprintf(buf, "%d\n", vol->reserved_pebs); break;
  case VA_TYPE: ret = sprintf(buf, "%s\n", vol->vol_type == UBI_DYNAMIC_VOLUME ? "dynamic" : "static"); break;
  case VA_NAME: ret = sprintf(buf, "%s\n", vol->name); break;
  case VA_CORRUPTED: ret = sprintf(buf, "%d\n", vol->corrupted); break;
  case VA_ALIGNMENT: ret = sprintf(buf, "%d\n", vol->alignment); break;
  case VA_USABLE: ret = sprintf(buf, "%d\n", vol->usable_leb_size); break;
  case VA_DATA: ret = sprintf(buf, "%lld\n", static_cast<long long>(vol->used_bytes)); break;
  case VA_UPD: ret = sprintf(buf, "%d\n", vol->upd_marker); break;
  default: ret = -EINVAL; break;
  }
  vol->ref_count -= 1;
  ubi_assert(vol->ref_count >= 0);
  ubi_put_device(ubi);
  return ret;
}

// Mode 0444 and the null store callback make the attributes read-only. The stringised name becomes
// the sysfs file name.
#define UBI_VOL_ATTR(n, k) ubi_vol_attribute attr_vol_##n = {{{#n, 0444}, vol_attribute_show, nullptr}, k}
UBI_VOL_ATTR(reserved_ebs, VA_RESERVED);
UBI_VOL_ATTR(type, VA_TYPE);
UBI_VOL_ATTR(name, VA_NAME);
UBI_VOL_ATTR(corrupted, VA_CORRUPTED);
UBI_VOL_ATTR(alignment, VA_ALIGNMENT);
UBI_VOL_ATTR(usable_eb_size, VA_USABLE);
UBI_VOL_ATTR(data_bytes, VA_DATA);
UBI_VOL_ATTR(upd_marker, VA_UPD);

attribute *volume_attrs[] = {&attr_vol_reserved_ebs.attr.attr, &attr_vol_type.attr.attr,
                             &attr_vol_name.attr.attr,         &attr_vol_corrupted.attr.attr,
                             &attr_vol_alignment.attr.attr,    &attr_vol_usable_eb_size.attr.attr,
                             &attr_vol_data_bytes.attr.attr,   &attr_vol_upd_marker.attr.attr,
                             nullptr};
attribute_group volume_group = {.attrs = volume_attrs};

// Runs when the last reference to the device is dropped. Replacing the EBA table with null
// releases the table before the structure that holds it.
void vol_release(device *dev) {
  ubi_volume *vol = container_of(dev, ubi_volume, dev);
  ubi_eba_replace_table(vol, nullptr);
  kfree(vol);
}

// Compares a volume with its table record; run only with chk_gen on.
int self_check_volume(ubi_device *ubi, int vol_id) {
  // vol_id serves as the index into the table, so this works for user volumes and not for the
  // internal layout volume, which has no record.
  int idx = vol_id2idx(ubi, vol_id);
  int reserved_pebs, alignment, data_pad, vol_type, name_len, upd_marker;
  long long n;
  const char *name;
  ubi_volume *vol = ubi->volumes[idx];
  reserved_pebs = static_cast<int>(be32_to_cpu(ubi->vtbl[vol_id].reserved_pebs));
  // An empty slot is right only if the record reserves no PEBs.
  if (!vol) {
    if (reserved_pebs) {
      ubi_err(ubi, "no volume info, but volume exists");
      goto fail;
    }
    return 0;
  }
  if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
    ubi_err(ubi, "negative values");
    goto fail;
  }
  if (vol->alignment > ubi->leb_size || vol->alignment == 0) {
    ubi_err(ubi, "bad alignment");
    goto fail;
  }
  // The mask works because the minimum I/O unit is a power of two: alignment 6144 with a unit of
  // 2048 gives 0 and passes. Alignment 1 is the exception, meaning no alignment demand.
  n = vol->alignment & (ubi->min_io_size - 1);
  if (vol->alignment != 1 && n) {
    ubi_err(ubi, "alignment is not multiple of min I/O unit");
    goto fail;
  }
  // data_pad is what is left of a LEB after whole alignment units: 126976 % 6144 is 4096, so
  // 122880 bytes per LEB are usable.
  n = ubi->leb_size % vol->alignment;
  if (vol->data_pad != n) {
    ubi_err(ubi, "bad data_pad, has to be %lld", n);
    goto fail;
  }
  if (vol->vol_type != UBI_DYNAMIC_VOLUME && vol->vol_type != UBI_STATIC_VOLUME) {
    ubi_err(ubi, "bad vol_type");
    goto fail;
  }
  // An interrupted update is recorded by the marker alone; corrupted is kept for static volumes
  // whose data is incomplete.
  if (vol->upd_marker && vol->corrupted) {
    ubi_err(ubi, "update marker and corrupted simultaneously");
    goto fail;
  }
  if (vol->reserved_pebs > ubi->good_peb_count) {
    ubi_err(ubi, "too large reserved_pebs");
    goto fail;
  }
  n = ubi->leb_size - vol->data_pad;
  if (vol->usable_leb_size != ubi->leb_size - vol->data_pad) {
    ubi_err(ubi, "bad usable_leb_size, has to be %lld", n);
    goto fail;
  }
  if (vol->name_len > UBI_VOL_NAME_MAX) {
    ubi_err(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
    goto fail;
  }
  // Looking one byte past name_len catches a missing terminator as well as a name that ends early.
  n = strnlen(vol->name, vol->name_len + 1);
  if (n != vol->name_len) {
    ubi_err(ubi, "bad name_len %lld", n);
    goto fail;
  }
  // n is the capacity of the LEBs in use, which bounds used_bytes in both branches below.
  n = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
  if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
    if (vol->corrupted) {
      ubi_err(ubi, "corrupted dynamic volume");
      goto fail;
    }
    // A dynamic volume has no notion of a data length, so its reserved space counts as used in
    // full. set_used_fields establishes these same values.
    if (vol->used_ebs != vol->reserved_pebs) {
      ubi_err(ubi, "bad used_ebs");
      goto fail;
    }
    if (vol->last_eb_bytes != vol->usable_leb_size) {
      ubi_err(ubi, "bad last_eb_bytes");
      goto fail;
    }
    if (vol->used_bytes != n) {
      ubi_err(ubi, "bad used_bytes");
      goto fail;
    }
  } else {
    if (vol->used_ebs < 0 || vol->used_ebs > vol->reserved_pebs) {
      ubi_err(ubi, "bad used_ebs");
      goto fail;
    }
    if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size) {
      ubi_err(ubi, "bad last_eb_bytes");
      goto fail;
    }
    // The last LEB in use may be partly filled but the ones before it are full. With 3 used LEBs
    // of 1000 bytes, used_bytes must lie between 2000 and 3000.
    if (vol->used_bytes < 0 || vol->used_bytes > n || vol->used_bytes < n - vol->usable_leb_size) {
      ubi_err(ubi, "bad used_bytes");
      goto fail;
    }
  }
  // The last stage compares with the table record, whose multi-byte fields are big-endian.
  // reserved_pebs is left out of this comparison.
  alignment = static_cast<int>(be32_to_cpu(ubi->vtbl[vol_id].alignment));
  data_pad = static_cast<int>(be32_to_cpu(ubi->vtbl[vol_id].data_pad));
  name_len = be16_to_cpu(ubi->vtbl[vol_id].name_len);
  upd_marker = ubi->vtbl[vol_id].upd_marker;
  name = &ubi->vtbl[vol_id].name[0];
  vol_type = ubi->vtbl[vol_id].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
  if (alignment != vol->alignment || data_pad != vol->data_pad || upd_marker != vol->upd_marker ||
      vol_type != vol->vol_type || name_len != vol->name_len || strncmp(name, vol->name, name_len)) {
    ubi_err(ubi, "volume info is different");
    goto fail;
  }
  return 0;
fail:
  ubi_err(ubi, "self-check failed for volume %d", vol_id);
  // The first failure above can arrive with vol null, so the dump depends on it.
  if (vol)
    ubi_dump_vol_info(vol);
  ubi_dump_vtbl_record(&ubi->vtbl[vol_id], vol_id);
  dump_stack();
  return -EINVAL;
}

int self_check_volumes(ubi_device *ubi) {
  if (!ubi->dbg.chk_gen)
    return 0;
  int err = 0;
  // Stops at the first volume that fails, as its error is what gets returned.
  for (int i = 0; i < ubi->vtbl_slots && !err; i++)
    err = self_check_volume(ubi, i);
  return err;
}

// For a dynamic volume the fields follow from reserved_pebs; for a static one they follow from
// used_bytes. A new static volume has used_bytes 0, giving used_ebs 0 and last_eb_bytes equal to a
// full LEB.
void set_used_fields(ubi_volume *vol) {
  if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = vol->usable_leb_size;
    vol->used_bytes = static_cast<s64>(vol->used_ebs) * vol->usable_leb_size;
  } else {
    u32 rem;
    vol->used_ebs = static_cast<int>(div_u64_rem(vol->used_bytes, vol->usable_leb_size, &rem));
    if (rem)
      vol->used_ebs += 1;
    vol->last_eb_bytes = rem ? static_cast<int>(rem) : vol->usable_leb_size;
  }
}

}  // namespace

const attribute_group *const ubi_vol_groups[] = {&volume_group, nullptr};

// Fills in req->vol_id when the caller passes -1. A failure after device_initialize goes through
// out_err, where the two flags tell which steps have to be undone.
int ubi_create_volume(ubi_device *ubi, ubi_mkvol_req *req) {
  int i, err, vol_id = req->vol_id;
  ubi_volume *vol;
  ubi_vtbl_record vtbl_rec;
  ubi_eba_table *eba_tbl = nullptr;
  bool accounted = false, in_slot = false;

  if (ubi->ro_mode)
    return -EROFS;
  vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
  if (!vol)
    return -ENOMEM;
  // From here on the memory must be given up with put_device and not with kfree.
  device_initialize(&vol->dev);
  vol->dev.release = vol_release;
  vol->dev.parent = &ubi->dev;
  vol->dev.cls = &ubi_class;
  vol->dev.groups = const_cast<const attribute_group **>(ubi_vol_groups);

  // -1 asks for the first free slot. The choice is written back to the request so that the caller
  // learns the ID.
  if (vol_id == -1) {
    for (i = 0; i < ubi->vtbl_slots; i++)
      if (!ubi->volumes[i]) {
        vol_id = i;
        break;
      }
    if (vol_id == -1) {
      ubi_err(ubi, "out of volume IDs");
      err = -ENFILE;
      goto out_err;
    }
    req->vol_id = vol_id;
  }
  if (ubi->volumes[vol_id]) {
    ubi_err(ubi, "volume %d already exists", vol_id);
    err = -EEXIST;
    goto out_err;
  }
  // Names are unique across the device, which ubi_vtbl_check also demands of the table.
  for (i = 0; i < ubi->vtbl_slots; i++)
    if (ubi->volumes[i] && ubi->volumes[i]->name_len == req->name_len && !strcmp(ubi->volumes[i]->name, req->name)) {
      ubi_err(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
      err = -EEXIST;
      goto out_err;
    }

  // Cuts the LEB down to a multiple of the alignment: 126976 with alignment 6144 leaves 122880.
  vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
  // Rounds the requested bytes up to whole LEBs: 300000 bytes with 126976 usable per LEB reserve 3
  // PEBs.
  vol->reserved_pebs = static_cast<int>(div_u64(req->bytes + vol->usable_leb_size - 1, vol->usable_leb_size));
  if (vol->reserved_pebs > ubi->avail_pebs) {
    ubi_err(ubi, "not enough PEBs, only %d available", ubi->avail_pebs);
    if (ubi->corr_peb_count)
      ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
    err = -ENOSPC;
    goto out_err;
  }
  // The PEBs are taken before the steps that can fail; accounted makes out_err give them back.
  ubi->avail_pebs -= vol->reserved_pebs;
  ubi->rsvd_pebs += vol->reserved_pebs;
  accounted = true;

  vol->vol_id = vol_id;
  vol->alignment = req->alignment;
  vol->data_pad = ubi->leb_size % vol->alignment;
  vol->vol_type = req->vol_type;
  vol->name_len = req->name_len;
  memcpy(vol->name, req->name, vol->name_len);
  vol->name[vol->name_len] = '\0';
  vol->ubi = ubi;

  // Erasures still pending for PEBs of an earlier volume with this ID must
  // be done before the new one exists.
  err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
  if (err)
    goto out_err;
  eba_tbl = ubi_eba_create_table(vol, vol->reserved_pebs);
  if (IS_ERR(eba_tbl)) {
    err = PTR_ERR<int>(eba_tbl);
    goto out_err;
  }
  // The volume now owns the table, so vol_release frees it if a later step fails.
  ubi_eba_replace_table(vol, eba_tbl);
  set_used_fields(vol);

  // The slot has to be filled before the device is added, because vol_attribute_show answers
  // -ENODEV for a volume that is not in its slot.
  ubi->volumes[vol_id] = vol;
  ubi->vol_count += 1;
  in_slot = true;

  cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
  // Volume minors start at 1, so volume 0 gets minor 1.
  vol->dev.devt = MKDEV(MAJOR(ubi->cdev.dev), vol_id + 1);
  dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
  err = cdev_device_add(&vol->cdev, &vol->dev);
  if (err) {
    ubi_err(ubi, "cannot add device");
    goto out_err;
  }

  // Zeroing first clears the update marker, the flags and the bytes behind the name.
  // ubi_vtbl_check needs a zero right after name_len characters.
  memset(&vtbl_rec, 0, sizeof(vtbl_rec));
  vtbl_rec.reserved_pebs = cpu_to_be32(vol->reserved_pebs);
  vtbl_rec.alignment = cpu_to_be32(vol->alignment);
  vtbl_rec.data_pad = cpu_to_be32(vol->data_pad);
  vtbl_rec.name_len = cpu_to_be16(static_cast<u16>(vol->name_len));
  vtbl_rec.vol_type = vol->vol_type == UBI_DYNAMIC_VOLUME ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
  memcpy(vtbl_rec.name, vol->name, vol->name_len);
  err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
  if (err) {
    cdev_device_del(&vol->cdev, &vol->dev);
    goto out_err;
  }
  ubi_volume_notify(ubi, vol, UBI_VOLUME_ADDED);
  self_check_volumes(ubi);
  return 0;

// The counters are restored before put_device, because dropping the last reference frees vol and
// reserved_pebs with it.
out_err:
  if (in_slot) {
    ubi->volumes[vol_id] = nullptr;
    ubi->vol_count -= 1;
  }
  if (accounted) {
    ubi->rsvd_pebs -= vol->reserved_pebs;
    ubi->avail_pebs += vol->reserved_pebs;
  }
  ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
  put_device(&vol->dev);
  return err;
}

// The caller must hold the volume exclusively. no_vtbl is set by ubi_rename_volumes, which has
// already blanked the record as part of its single table write.
int ubi_remove_volume(ubi_volume_desc *desc, int no_vtbl) {
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  int i, err, vol_id = vol->vol_id, reserved_pebs = vol->reserved_pebs;
  ubi_assert(desc->mode == UBI_EXCLUSIVE);
  ubi_assert(vol == ubi->volumes[vol_id]);
  if (ubi->ro_mode)
    return -EROFS;
  // The caller's own handle accounts for one reference; a higher count means somebody else is
  // using the volume.
  if (vol->ref_count > 1)
    return -EBUSY;
  // With the slot empty, attribute reads already fail with -ENODEV while the rest is taken down.
  ubi->volumes[vol_id] = nullptr;

  if (!no_vtbl) {
    err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
    if (err)
      goto out_err;
  }
  for (i = 0; i < vol->reserved_pebs; i++) {
    err = ubi_eba_unmap_leb(ubi, vol, i);
    if (err)
      goto out_err;
  }
  // Deleting the device leaves its initial reference in place, which put_device then drops.
  cdev_device_del(&vol->cdev, &vol->dev);
  put_device(&vol->dev);

  ubi->rsvd_pebs -= reserved_pebs;
  ubi->avail_pebs += reserved_pebs;
  ubi_update_reserved(ubi);
  ubi->vol_count -= 1;
  // The record lives on until the caller closes its handle.
  ubi_volume_notify(ubi, vol, UBI_VOLUME_REMOVED);
  // During a rename, volumes later in the list still carry old names in memory while the table has
  // the new ones, so a check here would report a false mismatch.
  if (!no_vtbl)
    self_check_volumes(ubi);
  return 0;

out_err:
  ubi_err(ubi, "cannot remove volume %d, error %d", vol_id, err);
  ubi->volumes[vol_id] = vol;
  return err;
}

// Works on a second EBA table of the new size, which replaces the old one after the entries that
// stay have been copied. Equal sizes return early without touching anything.
int ubi_resize_volume(ubi_volume_desc *desc, int reserved_pebs) {
  int i, err, pebs;
  ubi_volume *vol = desc->vol;
  ubi_device *ubi = vol->ubi;
  ubi_vtbl_record vtbl_rec;
  ubi_eba_table *new_eba_tbl;
  int vol_id = vol->vol_id;

  if (ubi->ro_mode)
    return -EROFS;
  // A static volume may not shrink below its data; for a dynamic volume the contents of the cut
  // LEBs are dropped.
  if (vol->vol_type == UBI_STATIC_VOLUME && reserved_pebs < vol->used_ebs) {
    ubi_err(ubi, "too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
    return -EINVAL;
  }
  if (reserved_pebs == vol->reserved_pebs)
    return 0;
  new_eba_tbl = ubi_eba_create_table(vol, reserved_pebs);
  if (IS_ERR(new_eba_tbl))
    return PTR_ERR<int>(new_eba_tbl);
  if (vol->ref_count > 1) {
    err = -EBUSY;
    goto out_free;
  }

  pebs = reserved_pebs - vol->reserved_pebs;
  if (pebs > 0) {
    if (pebs > ubi->avail_pebs) {
      ubi_err(ubi, "not enough PEBs: requested %d, available %d", pebs, ubi->avail_pebs);
      if (ubi->corr_peb_count)
        ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
      err = -ENOSPC;
      goto out_free;
    }
    // Growing reserves the extra PEBs and copies the old entries; the added LEBs start without
    // one.
    ubi->avail_pebs -= pebs;
    ubi->rsvd_pebs += pebs;
    ubi_eba_copy_table(vol, new_eba_tbl, vol->reserved_pebs);
    ubi_eba_replace_table(vol, new_eba_tbl);
  } else {
    // Shrinking from 10 to 6 gives pebs -4, so LEBs 6 to 9 are unmapped. This must come first,
    // while the old table still maps them.
    for (i = 0; i < -pebs; i++) {
      err = ubi_eba_unmap_leb(ubi, vol, reserved_pebs + i);
      if (err)
        goto out_free;
    }
    // pebs is negative here, so these lines lower rsvd_pebs and raise avail_pebs.
    ubi->rsvd_pebs += pebs;
    ubi->avail_pebs -= pebs;
    ubi_update_reserved(ubi);
    ubi_eba_copy_table(vol, new_eba_tbl, reserved_pebs);
    ubi_eba_replace_table(vol, new_eba_tbl);
    // No PEB waiting for erasure may still carry a LEB beyond the new size
    // at the next attach.
    err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
    if (err)
      return err;
  }

  // Starting from the current record keeps the name, type and other fields; ubi_change_vtbl_record
  // computes the new CRC.
  memcpy(&vtbl_rec, &ubi->vtbl[vol_id], sizeof(vtbl_rec));
  vtbl_rec.reserved_pebs = cpu_to_be32(reserved_pebs);
  err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
  if (err) {
    if (pebs > 0) {
      ubi->rsvd_pebs -= pebs;
      ubi->avail_pebs += pebs;
    }
    return err;
  }
  vol->reserved_pebs = reserved_pebs;
  // The data length of a static volume does not depend on its reserved size, so its used fields
  // stay as they are.
  if (vol->vol_type == UBI_DYNAMIC_VOLUME)
    set_used_fields(vol);
  ubi_volume_notify(ubi, vol, UBI_VOLUME_RESIZED);
  self_check_volumes(ubi);
  return 0;

// Reached only before the new table is handed to the volume, so freeing it here leaves the
// volume's own table alone.
out_free:
  ubi_eba_destroy_table(new_eba_tbl);
  return err;
}

// The table is changed for the whole list first, so a failed write returns before any volume in
// memory is renamed or removed.
int ubi_rename_volumes(ubi_device *ubi, list_head *rename_list) {
  int err = ubi_vtbl_rename_volumes(ubi, rename_list);
  if (err)
    return err;
  ubi_rename_entry *re;
  list_for_each_entry(re, rename_list, list) {
    if (re->remove) {
      err = ubi_remove_volume(re->desc, 1);
      if (err)
        break;
    } else {
      ubi_volume *vol = re->desc->vol;
      vol->name_len = re->new_name_len;
      // The extra byte copies the terminator, so new_name must be null-terminated.
      memcpy(vol->name, re->new_name, re->new_name_len + 1);
      ubi_volume_notify(ubi, vol, UBI_VOLUME_RENAMED);
    }
  }
  if (!err)
    self_check_volumes(ubi);
  return err;
}

// Registers a volume whose fields are already filled in and, unlike ubi_create_volume, changes
// neither the table nor the PEB counters. The node is added before the sysfs device, so a failing
// device_add has to take it down again.
int ubi_add_volume(ubi_device *ubi, ubi_volume *vol) {
  int err, vol_id = vol->vol_id;
  cdev_init(&vol->cdev, &ubi_vol_cdev_operations);
  u32 dev = MKDEV(MAJOR(ubi->cdev.dev), vol->vol_id + 1);
  err = cdev_add(&vol->cdev, dev, 1);
  if (err) {
    ubi_err(ubi, "cannot add character device for volume %d, error %d", vol_id, err);
    return err;
  }
  device_initialize(&vol->dev);
  vol->dev.release = vol_release;
  vol->dev.parent = &ubi->dev;
  vol->dev.devt = dev;
  vol->dev.cls = &ubi_class;
  vol->dev.groups = const_cast<const attribute_group **>(ubi_vol_groups);
  dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
  err = device_add(&vol->dev);
  if (err) {
    cdev_del(&vol->cdev);
    put_device(&vol->dev);  // frees the record
    return err;
  }
  self_check_volumes(ubi);
  return err;
}

// Undoes the registration without touching flash or the counters. device_unregister drops a
// reference, and vol_release frees the volume when the last one goes.
void ubi_free_volume(ubi_device *ubi, ubi_volume *vol) {
  ubi->volumes[vol->vol_id] = nullptr;
  cdev_del(&vol->cdev);
  device_unregister(&vol->dev);
}

}  // namespace zavik
