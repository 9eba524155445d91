// The volume table: two copies kept in LEBs 0 and 1 of the layout volume.
// Attaching reads and repairs them and builds the volume records; changes
// rewrite copy 1, then copy 2, so a good copy 1 is always the newer one.
#include "ubi.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

// 168 zero bytes followed by their CRC, 0xF116C36B.
constinit const ubi_vtbl_record ubi_empty_vtbl_record = {.crc = cpu_to_be32(0xF116C36Bu)};

// The two LEBs are changed one after the other, and a failure stops the loop. If LEB 0 fails, LEB
// 1 is left untouched with the previous table, which process_lvol can fall back on.
int ubi_update_layout_vol(ubi_device *ubi) {
  ubi_volume *layout_vol = ubi->volumes[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
  for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
    int err = ubi_eba_atomic_leb_change(ubi, layout_vol, i, ubi->vtbl, ubi->vtbl_size);
    if (err)
      return err;
  }
  return 0;
}

// Puts one record into the table in memory and then writes the whole table to both copies. A null
// record frees the slot. The caller's record gets its crc field filled in here, so it need not be
// set beforehand.
int ubi_change_vtbl_record(ubi_device *ubi, int idx, ubi_vtbl_record *vtbl_rec) {
  ubi_assert(idx >= 0 && idx < ubi->vtbl_slots);
  if (!vtbl_rec) {
    // Casting away const does no harm, as the record is only read from here on and its CRC is
    // already in place.
    vtbl_rec = const_cast<ubi_vtbl_record *>(&ubi_empty_vtbl_record);
  } else {
    // The checksum covers the record up to the crc field and is stored big-endian like the other
    // multi-byte fields.
    vtbl_rec->crc = cpu_to_be32(ubi_crc32(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC));
  }
  memcpy(&ubi->vtbl[idx], vtbl_rec, sizeof(ubi_vtbl_record));
  int err = ubi_update_layout_vol(ubi);
  if (ubi->dbg.chk_gen && ubi_vtbl_check(ubi, ubi->vtbl)) {
    ubi_err(ubi, "self-check failed");
    panic("UBI volume table self-check failed");
  }
  return err;
}

// Edits the records for the whole list in memory and writes the table once. Two volumes can
// therefore swap names without a state on flash in which both have the same one.
int ubi_vtbl_rename_volumes(ubi_device *ubi, list_head *rename_list) {
  ubi_rename_entry *re;
  list_for_each_entry(re, rename_list, list) {
    ubi_volume *vol = re->desc->vol;
    ubi_vtbl_record *vtbl_rec = &ubi->vtbl[vol->vol_id];
    if (re->remove) {
      memcpy(vtbl_rec, &ubi_empty_vtbl_record, sizeof(ubi_vtbl_record));
      continue;
    }
    vtbl_rec->name_len = cpu_to_be16(static_cast<u16>(re->new_name_len));
    memcpy(vtbl_rec->name, re->new_name, re->new_name_len);
    // The rest of the old name must go: writing "data" over "storage" would otherwise leave
    // "dataage", and the length check in ubi_vtbl_check would find 5 characters where name_len
    // says 4.
    memset(vtbl_rec->name + re->new_name_len, 0, UBI_VOL_NAME_MAX + 1 - re->new_name_len);
    vtbl_rec->crc = cpu_to_be32(ubi_crc32(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC));
  }
  return ubi_update_layout_vol(ubi);
}

// 0 when the copy is good, 1 when a record fails its CRC, -EINVAL when the
// records are structurally wrong.
int ubi_vtbl_check(const ubi_device *ubi, const ubi_vtbl_record *vtbl) {
  // err holds a number that tells in the log which structural rule was broken; callers see only
  // -EINVAL.
  int i, err = 0;
  for (i = 0; i < ubi->vtbl_slots; i++) {
    cond_resched();
    int reserved_pebs = static_cast<int>(be32_to_cpu(vtbl[i].reserved_pebs));
    int alignment = static_cast<int>(be32_to_cpu(vtbl[i].alignment));
    int data_pad = static_cast<int>(be32_to_cpu(vtbl[i].data_pad));
    int upd_marker = vtbl[i].upd_marker;
    int vol_type = vtbl[i].vol_type;
    int name_len = be16_to_cpu(vtbl[i].name_len);
    const char *name = vtbl[i].name;

    // The CRC comes first, since the other fields mean nothing if it fails. Returning 1 lets
    // process_lvol try the other copy, whereas a wrong record with a good CRC makes it give up.
    u32 crc = ubi_crc32(&vtbl[i], UBI_VTBL_RECORD_SIZE_CRC);
    if (be32_to_cpu(vtbl[i].crc) != crc) {
      ubi_err(ubi, "bad CRC at record %u: %#08x, not %#08x", i, crc, be32_to_cpu(vtbl[i].crc));
      ubi_dump_vtbl_record(&vtbl[i], i);
      return 1;
    }
    // Zero reserved PEBs mark a free slot, which must then match the empty record byte for byte.
    if (reserved_pebs == 0) {
      if (memcmp(&vtbl[i], &ubi_empty_vtbl_record, UBI_VTBL_RECORD_SIZE)) {
        err = 2;
        goto bad;
      }
      continue;
    }
    if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
      err = 3;
      goto bad;
    }
    if (alignment > ubi->leb_size || alignment == 0) {
      err = 4;
      goto bad;
    }
    // An alignment other than 1 has to be a multiple of the minimum I/O unit.
    if (alignment != 1 && alignment % ubi->min_io_size) {
      err = 5;
      goto bad;
    }
    {
      // The padding is fixed by the alignment: a LEB of 126976 bytes with alignment 6144 must have
      // data_pad 4096.
      int n = ubi->leb_size % alignment;
      if (data_pad != n) {
        ubi_err(ubi, "bad data_pad, has to be %d", n);
        err = 6;
        goto bad;
      }
    }
    if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
      err = 7;
      goto bad;
    }
    if (upd_marker != 0 && upd_marker != 1) {
      err = 8;
      goto bad;
    }
    // Checks each volume alone; init_volumes compares the sum with the PEBs available.
    if (reserved_pebs > ubi->good_peb_count) {
      ubi_err(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
      err = 9;
      goto bad;
    }
    if (name_len > UBI_VOL_NAME_MAX) {
      err = 10;
      goto bad;
    }
    if (name[0] == '\0') {
      err = 11;
      goto bad;
    }
    // Searching name_len + 1 bytes finds both a name that ends early and one without a terminator.
    // The limit check above keeps the search inside the field.
    if (name_len != static_cast<int>(strnlen(name, name_len + 1))) {
      err = 12;
      goto bad;
    }
  }

  // Names must be unique.
  for (i = 0; i < ubi->vtbl_slots - 1; i++) {
    // Each pair is compared once. Free slots have length 0 and are skipped by the len1 test.
    for (int n = i + 1; n < ubi->vtbl_slots; n++) {
      int len1 = be16_to_cpu(vtbl[i].name_len);
      int len2 = be16_to_cpu(vtbl[n].name_len);
      if (len1 > 0 && len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, len1)) {
        ubi_err(ubi, "volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
        ubi_dump_vtbl_record(&vtbl[i], i);
        ubi_dump_vtbl_record(&vtbl[n], n);
        return -EINVAL;
      }
    }
  }
  return 0;

bad:
  ubi_err(ubi, "volume table check failed: record %d, error %d", i, err);
  ubi_dump_vtbl_record(&vtbl[i], i);
  return -EINVAL;
}

namespace {

// Writes one copy of the table while attaching, into a PEB taken from the
// attach information; a PEB that fails with EIO is queued for erasure and
// the next one tried.
int create_vtbl(ubi_device *ubi, ubi_attach_info *ai, int copy, const void *vtbl) {
  ubi_vid_io_buf *vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
  if (!vidb)
    return -ENOMEM;
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  int err, tries = 0;
retry:
  {
    // A new PEB is used, so an existing copy on flash is not overwritten while the new one is
    // being written.
    ubi_ainf_peb *new_aeb = ubi_early_get_peb(ubi, ai);
    if (IS_ERR(new_aeb)) {
      err = PTR_ERR<int>(new_aeb);
      goto out_free;
    }
    // The header is rebuilt for each attempt; fields not set below must be zero.
    memset(vid_hdr, 0, sizeof(*vid_hdr));
    vid_hdr->vol_type = UBI_VID_DYNAMIC;
    vid_hdr->vol_id = cpu_to_be32(UBI_LAYOUT_VOLUME_ID);
    vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
    vid_hdr->lnum = cpu_to_be32(copy);
    // A number above the highest seen so far makes this copy the newer one when two PEBs claim the
    // same LEB. Each attempt takes a fresh number.
    put_be64(++ai->max_sqnum, vid_hdr->sqnum);

    err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vidb);
    if (!err)
      err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
    if (!err) {
      // The PEB that held the older copy moves to the erase list.
      err = ubi_add_to_av(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
      // ubi_add_to_av was given the PEB number and erase counter, not new_aeb itself, so the
      // descriptor is freed whether or not the call succeeded.
      ubi_free_aeb(ai, new_aeb);
      ubi_free_vid_buf(vidb);
      return err;
    }
    // Up to five retries follow the first attempt, so at most six PEBs are tried. Other errors end
    // the function at once.
    if (err == -EIO && ++tries <= 5) {
      list_add(&new_aeb->u.list, &ai->erase);
      goto retry;
    }
    ubi_free_aeb(ai, new_aeb);
  }
out_free:
  ubi_free_vid_buf(vidb);
  return err;
}

// Returns a buffer with the usable table, which the caller then owns, or an error pointer. LEB 0
// is preferred; LEB 1 is used if LEB 0 is absent or fails its CRC. The copy that is missing or
// differs is rewritten before returning.
ubi_vtbl_record *process_lvol(ubi_device *ubi, ubi_attach_info *ai, ubi_ainf_volume *av) {
  void *leb[UBI_LAYOUT_VOLUME_EBS] = {nullptr, nullptr};
  // Starting at 1 makes a copy that was not found count as corrupted.
  int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};
  int err;
  ubi_ainf_peb *aeb;

  // Walk in LEB order; only LEBs 0 and 1 are table copies.
  for (rb_node *rb = rb_first(&av->root); rb; rb = rb_next(rb)) {
    aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
    if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS)
      continue;
    leb[aeb->lnum] = vzalloc(ubi->vtbl_size);
    if (!leb[aeb->lnum]) {
      err = -ENOMEM;
      goto out_free;
    }
    err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
    if (err == UBI_IO_BITFLIPS || err == -EBADMSG)
      // The CRCs decide whether the data is usable; the PEB is scrubbed.
      aeb->scrub = 1;
    else if (err)
      goto out_free;
  }

  // The checks below jump to out_free without setting err, so it gets their error code here.
  err = -EINVAL;
  if (leb[0]) {
    leb_corrupted[0] = ubi_vtbl_check(ubi, static_cast<ubi_vtbl_record *>(leb[0]));
    if (leb_corrupted[0] < 0)
      goto out_free;
  }
  if (!leb_corrupted[0]) {
    if (!leb[1])
      leb_corrupted[1] = 1;
    else
      leb_corrupted[1] = memcmp(leb[0], leb[1], ubi->vtbl_size) != 0;
    // A power cut between the two writes of ubi_update_layout_vol leaves LEB 0 new and LEB 1 old.
    // Both pass their CRCs, and only this comparison reveals the difference.
    if (leb_corrupted[1]) {
      ubi_warn(ubi, "volume table copy #2 is corrupted");
      err = create_vtbl(ubi, ai, 1, leb[0]);
      if (err)
        goto out_free;
      ubi_msg(ubi, "volume table was restored");
    }
    // LEB 1 now matches what is returned, so its buffer is no longer needed; vfree accepts null if
    // it was not found.
    vfree(leb[1]);
    return static_cast<ubi_vtbl_record *>(leb[0]);
  }

  // LEB 0 is unusable, so LEB 1 has to pass the full check on its own.
  if (leb[1]) {
    leb_corrupted[1] = ubi_vtbl_check(ubi, static_cast<ubi_vtbl_record *>(leb[1]));
    if (leb_corrupted[1] < 0)
      goto out_free;
  }
  if (leb_corrupted[1]) {
    ubi_err(ubi, "both volume tables are corrupted");
    goto out_free;
  }
  ubi_warn(ubi, "volume table copy #1 is corrupted");
  // LEB 1 may hold the table from before an interrupted change, which is then lost as if it had
  // never begun.
  err = create_vtbl(ubi, ai, 0, leb[1]);
  if (err)
    goto out_free;
  ubi_msg(ubi, "volume table was restored");
  vfree(leb[0]);
  return static_cast<ubi_vtbl_record *>(leb[1]);

out_free:
  vfree(leb[0]);
  vfree(leb[1]);
  return static_cast<ubi_vtbl_record *>(ERR_PTR(err));
}

// Formats an empty device: each slot gets the empty record, and both copies are written so that
// the next attach finds a complete layout volume.
ubi_vtbl_record *create_empty_lvol(ubi_device *ubi, ubi_attach_info *ai) {
  auto *vtbl = static_cast<ubi_vtbl_record *>(vzalloc(ubi->vtbl_size));
  if (!vtbl)
    return static_cast<ubi_vtbl_record *>(ERR_PTR(-ENOMEM));
  // Zeroed memory alone would not do, because an empty record carries a non-zero CRC.
  for (int i = 0; i < ubi->vtbl_slots; i++)
    memcpy(&vtbl[i], &ubi_empty_vtbl_record, UBI_VTBL_RECORD_SIZE);
  for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
    int err = create_vtbl(ubi, ai, i, vtbl);
    if (err) {
      vfree(vtbl);
      return static_cast<ubi_vtbl_record *>(ERR_PTR(err));
    }
  }
  return vtbl;
}

// Builds a volume structure for each used record, then one for the layout volume, and reserves
// their PEBs together. On an error the volumes already placed in their slots stay there for
// ubi_read_volume_table to free.
int init_volumes(ubi_device *ubi, const ubi_attach_info *ai, const ubi_vtbl_record *vtbl) {
  int reserved_pebs = 0;
  ubi_volume *vol;
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    cond_resched();
    if (be32_to_cpu(vtbl[i].reserved_pebs) == 0)
      continue;
    vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
      return -ENOMEM;
    // The values are taken over without range checks, which relies on ubi_vtbl_check having
    // accepted this table.
    vol->reserved_pebs = static_cast<int>(be32_to_cpu(vtbl[i].reserved_pebs));
    vol->alignment = static_cast<int>(be32_to_cpu(vtbl[i].alignment));
    vol->data_pad = static_cast<int>(be32_to_cpu(vtbl[i].data_pad));
    vol->upd_marker = vtbl[i].upd_marker;
    vol->vol_type = vtbl[i].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
    vol->name_len = be16_to_cpu(vtbl[i].name_len);
    vol->usable_leb_size = ubi->leb_size - vol->data_pad;
    memcpy(vol->name, vtbl[i].name, vol->name_len);
    vol->name[vol->name_len] = '\0';
    vol->vol_id = i;

    // -1 means that no auto-resize volume has been seen yet. At most one is allowed, and vol is
    // freed here because it is not in a slot yet.
    if (vtbl[i].flags & UBI_VTBL_AUTORESIZE_FLG) {
      if (ubi->autoresize_vol_id != -1) {
        ubi_err(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
        kfree(vol);
        return -EINVAL;
      }
      ubi->autoresize_vol_id = i;
    }
    ubi_assert(!ubi->volumes[i]);
    ubi->volumes[i] = vol;
    ubi->vol_count += 1;
    vol->ubi = ubi;
    reserved_pebs += vol->reserved_pebs;

    // A dynamic volume is sized by its record alone; the rest of the loop body derives the data
    // length of a static volume from what was found on flash.
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
      vol->used_ebs = vol->reserved_pebs;
      vol->last_eb_bytes = vol->usable_leb_size;
      vol->used_bytes = static_cast<s64>(vol->used_ebs) * vol->usable_leb_size;
      continue;
    }
    ubi_ainf_volume *av = ubi_find_av(ai, i);
    if (!av || !av->leb_count)
      continue;  // no data: an empty static volume
    // The LEBs on flash state how many there should be. If they say 5 and 3 were found, 2 are
    // missing and the volume is marked corrupted, with its used fields left at 0.
    if (av->leb_count != av->used_ebs) {
      ubi_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id, av->used_ebs - av->leb_count);
      vol->corrupted = 1;
      continue;
    }
    vol->used_ebs = av->used_ebs;
    // The LEBs before the last are full: 3 LEBs of 126976 bytes with 1000 bytes in the last give
    // 253952 + 1000 = 254952.
    vol->used_bytes = static_cast<s64>(vol->used_ebs - 1) * vol->usable_leb_size;
    vol->used_bytes += av->last_data_size;
    vol->last_eb_bytes = av->last_data_size;
  }

  // The layout volume has no record in the table it stores, so its fields are filled in from
  // constants. data_pad stays 0 from kzalloc, leaving the whole LEB usable.
  vol = static_cast<ubi_volume *>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
  if (!vol)
    return -ENOMEM;
  vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
  vol->alignment = UBI_LAYOUT_VOLUME_ALIGN;
  vol->vol_type = UBI_DYNAMIC_VOLUME;
  vol->name_len = sizeof(UBI_LAYOUT_VOLUME_NAME) - 1;
  memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, vol->name_len + 1);
  vol->usable_leb_size = ubi->leb_size;
  vol->used_ebs = vol->reserved_pebs;
  vol->last_eb_bytes = ubi->leb_size;
  vol->used_bytes = static_cast<s64>(vol->used_ebs) * (ubi->leb_size - vol->data_pad);
  vol->vol_id = UBI_LAYOUT_VOLUME_ID;
  vol->ref_count = 1;
  ubi_assert(!ubi->volumes[vol_id2idx(ubi, vol->vol_id)]);
  ubi->volumes[vol_id2idx(ubi, vol->vol_id)] = vol;
  reserved_pebs += vol->reserved_pebs;
  ubi->vol_count += 1;
  vol->ubi = ubi;

  // The total includes the layout volume's own LEBs. Three volumes of 100 PEBs need 300 plus
  // UBI_LAYOUT_VOLUME_EBS.
  if (reserved_pebs > ubi->avail_pebs) {
    ubi_err(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
    if (ubi->corr_peb_count)
      ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
    return -ENOSPC;
  }
  ubi->rsvd_pebs += reserved_pebs;
  ubi->avail_pebs -= reserved_pebs;
  return 0;
}

// Compares what was found on flash with what the table allows; the numbers only identify the
// failed test in the log.
int check_av(const ubi_volume *vol, const ubi_ainf_volume *av) {
  int err;
  // LEB numbers start at 0, so a volume of 10 PEBs may have LEB 9 as its highest.
  if (av->highest_lnum >= vol->reserved_pebs) {
    err = 1;
    goto bad;
  }
  if (av->leb_count > vol->reserved_pebs) {
    err = 2;
    goto bad;
  }
  if (av->vol_type != vol->vol_type) {
    err = 3;
    goto bad;
  }
  // used_ebs comes from the headers on flash, so it is checked against the table even if fewer
  // LEBs were found.
  if (av->used_ebs > vol->reserved_pebs) {
    err = 4;
    goto bad;
  }
  if (av->data_pad != vol->data_pad) {
    err = 5;
    goto bad;
  }
  return 0;
bad:
  ubi_err(vol->ubi, "bad attaching information, error %d", err);
  ubi_dump_av(av);
  ubi_dump_vol_info(vol);
  return -EINVAL;
}

// Runs after init_volumes, because it needs the slots filled to tell known volumes from
// left-overs.
int check_attaching_info(const ubi_device *ubi, ubi_attach_info *ai) {
  if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->vtbl_slots) {
    ubi_err(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found, UBI_INT_VOL_COUNT,
            ubi->vtbl_slots);
    return -EINVAL;
  }
  // IDs from UBI_INTERNAL_VOL_START upwards belong to internal volumes; one below that but beyond
  // the slots fits nowhere.
  if (ai->highest_vol_id >= ubi->vtbl_slots + UBI_INT_VOL_COUNT && ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
    ubi_err(ubi, "too large volume ID %d found", ai->highest_vol_id);
    return -EINVAL;
  }
  // Covers the internal volumes behind the table slots too, which is why the index is translated
  // into a volume ID for the lookup.
  for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
    cond_resched();
    ubi_ainf_volume *av = ubi_find_av(ai, idx2vol_id(ubi, i));
    ubi_volume *vol = ubi->volumes[i];
    if (!vol) {
      // Left-overs of a removal that a power cut interrupted.
      if (av)
        ubi_remove_av(ai, av);
      continue;
    }
    // A volume without any LEB on flash is normal, for instance one never written to.
    if (vol->reserved_pebs == 0 || !av)
      continue;
    int err = check_av(vol, av);
    if (err)
      return err;
  }
  return 0;
}

}  // namespace

// Finds or creates the table, builds the volumes from it and checks them against the attach
// information. On failure vtbl is null and the slots are empty again.
int ubi_read_volume_table(ubi_device *ubi, ubi_attach_info *ai) {
  // As many records as fit into one LEB, up to the limit. With records of 172 bytes, a LEB of
  // 15872 holds 92; their 15824 bytes are rounded up to 15872 for an I/O unit of 512.
  ubi->vtbl_slots = ubi->leb_size / UBI_VTBL_RECORD_SIZE;
  if (ubi->vtbl_slots > UBI_MAX_VOLUMES)
    ubi->vtbl_slots = UBI_MAX_VOLUMES;
  ubi->vtbl_size = align_up(ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE, ubi->min_io_size);

  ubi_ainf_volume *av = ubi_find_av(ai, UBI_LAYOUT_VOLUME_ID);
  if (!av) {
    // A missing layout volume is acceptable only on an empty device. Elsewhere, creating a new
    // table would disown the volumes whose data is present.
    if (ai->is_empty) {
      ubi->vtbl = create_empty_lvol(ubi, ai);
      if (IS_ERR(ubi->vtbl)) {
        int err = PTR_ERR<int>(ubi->vtbl);
        ubi->vtbl = nullptr;
        return err;
      }
    } else {
      ubi_err(ubi, "the layout volume was not found");
      return -EINVAL;
    }
  } else {
    if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
      ubi_err(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
      return -EINVAL;
    }
    ubi->vtbl = process_lvol(ubi, ai, av);
    if (IS_ERR(ubi->vtbl)) {
      int err = PTR_ERR<int>(ubi->vtbl);
      ubi->vtbl = nullptr;
      return err;
    }
  }

  // Must be set before init_volumes, which compares the reserved total with it and subtracts from
  // it.
  ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;
  int err = init_volumes(ubi, ai, ubi->vtbl);
  if (!err)
    err = check_attaching_info(ubi, ai);
  if (err) {
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
    for (int i = 0; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
      // Plain kfree is right here because these volumes have had no device_initialize yet. Empty
      // slots are null, which kfree accepts.
      kfree(ubi->volumes[i]);
      ubi->volumes[i] = nullptr;
    }
    ubi->vol_count = 0;
  }
  return err;
}

}  // namespace zavik
