// Eraseblock association: which PEB holds each LEB of each volume, and every
// LEB read, write, unmap, atomic change and wear-levelling copy, serialised
// per LEB by a read-write lock kept in a tree while it has users.
#include "ubi.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Returns the current number and then advances it. Each VID header written takes a new one, so
// that of two PEBs claiming the same LEB the later can be told from the earlier.
u64 ubi_next_sqnum(ubi_device *ubi) { return ubi->global_sqnum++; }

namespace {

// Only the layout volume carries a compatibility value; other volumes store 0.
int ubi_get_compat(const ubi_device *, int vol_id) {
  return vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_LAYOUT_VOLUME_COMPAT : 0;
}

// The tree is ordered by volume first and LEB number second, the same order ltree_add_entry
// inserts by. Null means that nobody holds or awaits a lock on this LEB.
ubi_ltree_entry *ltree_lookup(ubi_device *ubi, int vol_id, int lnum) {
  rb_node *p = ubi->ltree.rb_node;
  while (p) {
    ubi_ltree_entry *le = rb_entry(p, ubi_ltree_entry, rb);
    if (vol_id < le->vol_id)
      p = p->rb_left;
    else if (vol_id > le->vol_id)
      p = p->rb_right;
    else if (lnum < le->lnum)
      p = p->rb_left;
    else if (lnum > le->lnum)
      p = p->rb_right;
    else
      return le;
  }
  return nullptr;
}

// Returns the lock record of a LEB with its user count raised, creating the record if there is
// none. The count covers waiters as well as holders, so a record cannot be freed under a task
// sleeping on its rwsem.
ubi_ltree_entry *ltree_add_entry(ubi_device *ubi, int vol_id, int lnum) {
  // The record is allocated before the lookup and thrown away if one exists already. GFP_NOFS
  // keeps memory reclaim from calling back into a filesystem that may be waiting for this very
  // operation.
  auto *le = static_cast<ubi_ltree_entry *>(kmalloc(sizeof(ubi_ltree_entry), GFP_NOFS));
  if (!le)
    return static_cast<ubi_ltree_entry *>(ERR_PTR(-ENOMEM));
  le->users = 0;
  init_rwsem(&le->mutex);
  le->vol_id = vol_id;
  le->lnum = lnum;

  ubi_ltree_entry *le1 = ltree_lookup(ubi, vol_id, lnum);
  if (le1) {
    kfree(le);
    le = le1;
  } else {
    // p points at the link to be filled rather than at a node, so the new entry can be hooked in
    // at the empty left or right slot where the search ends.
    rb_node **p = &ubi->ltree.rb_node, *parent = nullptr;
    while (*p) {
      parent = *p;
      le1 = rb_entry(parent, ubi_ltree_entry, rb);
      if (vol_id != le1->vol_id)
        p = vol_id < le1->vol_id ? &(*p)->rb_left : &(*p)->rb_right;
      else
        p = lnum < le1->lnum ? &(*p)->rb_left : &(*p)->rb_right;
    }
    rb_link_node(&le->rb, parent, p);
    rb_insert_color(&le->rb, &ubi->ltree);
  }
  le->users += 1;
  return le;
}

// Undoes one ltree_add_entry. The last user removes the record from the tree, so le must not be
// touched after this call.
void ltree_drop(ubi_device *ubi, ubi_ltree_entry *le) {
  le->users -= 1;
  ubi_assert(le->users >= 0);
  if (le->users == 0) {
    rb_erase(&le->rb, &ubi->ltree);
    kfree(le);
  }
}

// On success the caller owes one leb_read_unlock with the same volume and LEB numbers. On failure
// nothing is held.
int leb_read_lock(ubi_device *ubi, int vol_id, int lnum) {
  ubi_ltree_entry *le = ltree_add_entry(ubi, vol_id, lnum);
  if (IS_ERR(le))
    return PTR_ERR<int>(le);
  down_read(&le->mutex);
  return 0;
}

void leb_read_unlock(ubi_device *ubi, int vol_id, int lnum) {
  // The lookup needs no null check, since the count taken when locking keeps the record in the
  // tree. The rwsem is released before the drop because the drop may free it.
  ubi_ltree_entry *le = ltree_lookup(ubi, vol_id, lnum);
  up_read(&le->mutex);
  ltree_drop(ubi, le);
}

int leb_write_lock(ubi_device *ubi, int vol_id, int lnum) {
  ubi_ltree_entry *le = ltree_add_entry(ubi, vol_id, lnum);
  if (IS_ERR(le))
    return PTR_ERR<int>(le);
  down_write(&le->mutex);
  return 0;
}

// 1 when the LEB is busy (or no lock record could be had).
int leb_write_trylock(ubi_device *ubi, int vol_id, int lnum) {
  ubi_ltree_entry *le = ltree_add_entry(ubi, vol_id, lnum);
  if (IS_ERR(le))
    return 1;
  if (down_write_trylock(&le->mutex))
    return 0;
  // The attempt raised the user count, so a failed one has to lower it again or the record would
  // never leave the tree.
  ltree_drop(ubi, le);
  return 1;
}

void leb_write_unlock(ubi_device *ubi, int vol_id, int lnum) {
  ubi_ltree_entry *le = ltree_lookup(ubi, vol_id, lnum);
  up_write(&le->mutex);
  ltree_drop(ubi, le);
}

// One attempt at writing a fresh PEB: VID header, then data; the table entry
// moves only when both went through.
int try_write_vid_and_data(ubi_volume *vol, int lnum, ubi_vid_io_buf *vidb, const void *buf, int offset, int len) {
  ubi_device *ubi = vol->ubi;
  int pnum, opnum = UBI_LEB_UNMAPPED, err, err2, vol_id = vol->vol_id;

  // ubi_wl_get_peb comes back with fm_eba_sem held for reading, even when it fails, which is why
  // every path goes through out_put to release it. Holding it until the table entry is changed
  // keeps the taking of the PEB and its mapping together.
  pnum = ubi_wl_get_peb(ubi);
  if (pnum < 0) {
    err = pnum;
    goto out_put;
  }
  // The old PEB is remembered before the entry is overwritten. It is negative if the LEB was
  // unmapped, and then nothing has to be returned.
  opnum = vol->eba_tbl->entries[lnum].pnum;

  err = ubi_io_write_vid_hdr(ubi, pnum, vidb);
  if (err) {
    ubi_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
    goto out_put;
  }
  // A length of zero maps the LEB by its header alone.
  if (len) {
    err = ubi_io_write_data(ubi, buf, pnum, offset, len);
    if (err) {
      ubi_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset, vol_id, lnum, pnum);
      goto out_put;
    }
  }
  vol->eba_tbl->entries[lnum].pnum = pnum;

out_put:
  up_read(&ubi->fm_eba_sem);
  // On failure the new PEB goes back with the last argument 1, asking for it to be tortured, as a
  // write to it went wrong. On success the replaced PEB goes back with 0.
  if (err && pnum >= 0) {
    (void)ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
  } else if (!err && opnum >= 0) {
    err2 = ubi_wl_put_peb(ubi, vol_id, lnum, opnum, 0);
    if (err2)
      ubi_warn(ubi, "failed to return physical eraseblock %d, error %d", opnum, err2);
    return err2;
  }
  return err;
}

// Writes the header up to UBI_VID_WRITE_TRIES times on fresh PEBs; only
// flash that can go bad is worth retrying.
int write_with_retries(ubi_device *ubi, ubi_volume *vol, int lnum, ubi_vid_io_buf *vidb, const void *buf,
                       int offset, int len) {
  int err = 0;
  for (int tries = 0; tries < UBI_VID_WRITE_TRIES; tries++) {
    err = try_write_vid_and_data(vol, lnum, vidb, buf, offset, len);
    // Success, an error other than -EIO, or flash that cannot go bad ends the loop at once.
    if (err != -EIO || !ubi->bad_allowed)
      break;
    // The failed PEB may already carry a header with the previous number, so the next attempt
    // needs a higher one to outrank it.
    put_be64(ubi_next_sqnum(ubi), vidb->hdr->sqnum);
    ubi_msg(ubi, "try another PEB");
  }
  return err;
}

// One recovery attempt, run with the LEB write-locked by ubi_eba_write_leb. It gathers the old
// bytes below offset and the new data in peb_buf, writes both to a fresh PEB and only then
// switches the table entry. retry tells recover_peb whether another target PEB could help.
int try_recover_peb(ubi_volume *vol, int pnum, int lnum, const void *buf, int offset, int len,
                    ubi_vid_io_buf *vidb, bool *retry) {
  ubi_device *ubi = vol->ubi;
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  int new_pnum, err, vol_id = vol->vol_id, data_size;
  u32 crc;

  *retry = false;
  new_pnum = ubi_wl_get_peb(ubi);
  if (new_pnum < 0) {
    err = new_pnum;
    goto out_put;
  }
  ubi_msg(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);

  // The old header is the template for the new one. Failing to read it leaves retry false, since
  // another target would not make the source readable.
  err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
  if (err && err != UBI_IO_BITFLIPS) {
    // Positive values are UBI_IO_ status codes; callers expect a negative errno.
    if (err > 0)
      err = -EIO;
    goto out_put;
  }
  ubi_assert(vid_hdr->vol_type == UBI_VID_DYNAMIC);

  // peb_buf is shared by the whole device, so the mutex is held until its contents are on flash.
  // It is taken inside the LEB lock here and in ubi_eba_copy_leb, and that order must stay the
  // same.
  mutex_lock(&ubi->buf_mutex);
  memset(static_cast<u8 *>(ubi->peb_buf) + offset, 0xFF, len);
  // Only the bytes in front of the new data are fetched. A write at offset 4096 of 2048 bytes
  // reads 4096 old bytes and yields a data_size of 6144.
  if (offset > 0) {
    err = ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, offset);
    if (err && err != UBI_IO_BITFLIPS)
      goto out_unlock;
  }
  *retry = true;
  memcpy(static_cast<u8 *>(ubi->peb_buf) + offset, buf, len);
  data_size = offset + len;
  crc = ubi_crc32(ubi->peb_buf, data_size);
  // The copy gets a higher sequence number than the source. copy_flag together with size and CRC
  // lets an attach check whether the copy was finished, and fall back to the old PEB if not.
  put_be64(ubi_next_sqnum(ubi), vid_hdr->sqnum);
  vid_hdr->copy_flag = 1;
  vid_hdr->data_size = cpu_to_be32(data_size);
  vid_hdr->data_crc = cpu_to_be32(crc);
  err = ubi_io_write_vid_hdr(ubi, new_pnum, vidb);
  if (!err)
    err = ubi_io_write_data(ubi, ubi->peb_buf, new_pnum, 0, data_size);
out_unlock:
  mutex_unlock(&ubi->buf_mutex);
  // Up to this point the table still names the old PEB, so a failed attempt leaves the mapping
  // unchanged.
  if (!err)
    vol->eba_tbl->entries[lnum].pnum = new_pnum;
out_put:
  up_read(&ubi->fm_eba_sem);
  // One of the two PEBs is given back: the source if its data moved, otherwise the target, each
  // with the torture argument set.
  if (!err) {
    (void)ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 1);
    ubi_msg(ubi, "data was successfully recovered");
  } else if (new_pnum >= 0) {
    (void)ubi_wl_put_peb(ubi, vol_id, lnum, new_pnum, 1);
    ubi_warn(ubi, "failed to write to PEB %d", new_pnum);
  }
  return err;
}

// A write into a mapped PEB failed: move what it holds plus the new data to
// a fresh PEB.
int recover_peb(ubi_device *ubi, int pnum, int vol_id, int lnum, const void *buf, int offset, int len) {
  // ubi->volumes is indexed by slot, so the volume ID has to be converted first.
  ubi_volume *vol = ubi->volumes[vol_id2idx(ubi, vol_id)];
  ubi_vid_io_buf *vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
  if (!vidb)
    return -ENOMEM;
  int err = -EIO;
  for (int i = 0; i < UBI_VID_WRITE_TRIES; i++) {
    bool retry;
    err = try_recover_peb(vol, pnum, lnum, buf, offset, len, vidb, &retry);
    // Stops on success or when the source itself could not be read. A repeat takes another PEB and
    // reads the old data again.
    if (!err || !retry)
      break;
    ubi_msg(ubi, "try again");
  }
  ubi_free_vid_buf(vidb);
  return err;
}

// Fills the fields common to every new mapping and uses up one sequence number. Size, CRC,
// used_ebs and copy_flag are left for callers that need them.
void fill_vid_hdr(ubi_device *ubi, const ubi_volume *vol, int lnum, ubi_vid_hdr *vid_hdr, u8 vol_type) {
  vid_hdr->vol_type = vol_type;
  put_be64(ubi_next_sqnum(ubi), vid_hdr->sqnum);
  vid_hdr->vol_id = cpu_to_be32(vol->vol_id);
  vid_hdr->lnum = cpu_to_be32(lnum);
  vid_hdr->compat = static_cast<u8>(ubi_get_compat(ubi, vol->vol_id));
  vid_hdr->data_pad = cpu_to_be32(vol->data_pad);
}

}  // namespace

// Returns a table with every LEB unmapped, or an ERR_PTR value and never null, so callers test
// with IS_ERR. The caller owns the table until it hands it to ubi_eba_replace_table.
ubi_eba_table *ubi_eba_create_table(ubi_volume *, int nentries) {
  if (nentries < 0 || static_cast<u64>(nentries) * sizeof(ubi_eba_entry) > 0xFFFFFFFFull)
    return static_cast<ubi_eba_table *>(ERR_PTR(-ENOMEM));
  auto *tbl = static_cast<ubi_eba_table *>(kzalloc(sizeof(ubi_eba_table), GFP_KERNEL));
  if (!tbl)
    return static_cast<ubi_eba_table *>(ERR_PTR(-ENOMEM));
  // A volume of zero LEBs still gets one entry allocated, so entries is a real pointer, while
  // count stays 0.
  tbl->entries = static_cast<ubi_eba_entry *>(kmalloc(sizeof(ubi_eba_entry) * (nentries ? nentries : 1), GFP_KERNEL));
  if (!tbl->entries) {
    kfree(tbl);
    return static_cast<ubi_eba_table *>(ERR_PTR(-ENOMEM));
  }
  tbl->count = nentries;
  for (int i = 0; i < nentries; i++)
    tbl->entries[i].pnum = UBI_LEB_UNMAPPED;
  return tbl;
}

void ubi_eba_destroy_table(ubi_eba_table *tbl) {
  if (!tbl)
    return;
  kfree(tbl->entries);
  kfree(tbl);
}

// Copies the first nentries mappings from the volume's current table. Both tables must have at
// least that many entries, as no count is checked here.
void ubi_eba_copy_table(ubi_volume *vol, ubi_eba_table *dst, int nentries) {
  ubi_assert(dst && vol && vol->eba_tbl);
  const ubi_eba_table *src = vol->eba_tbl;
  for (int i = 0; i < nentries; i++)
    dst->entries[i].pnum = src->entries[i].pnum;
}

// Frees the volume's present table and takes ownership of tbl. Passing null just drops the table,
// which is how ubi_eba_init cleans up.
void ubi_eba_replace_table(ubi_volume *vol, ubi_eba_table *tbl) {
  ubi_eba_destroy_table(vol->eba_tbl);
  vol->eba_tbl = tbl;
}

bool ubi_eba_is_mapped(const ubi_volume *vol, int lnum) { return vol->eba_tbl->entries[lnum].pnum >= 0; }

// Clears the mapping and hands the PEB back for erasure. Unmapping a LEB that has no PEB succeeds
// without touching the flash.
int ubi_eba_unmap_leb(ubi_device *ubi, ubi_volume *vol, int lnum) {
  int err, pnum, vol_id = vol->vol_id;
  if (ubi->ro_mode)
    return -EROFS;
  err = leb_write_lock(ubi, vol_id, lnum);
  if (err)
    return err;
  pnum = vol->eba_tbl->entries[lnum].pnum;
  if (pnum >= 0) {
    // The entry is changed under fm_eba_sem, as in the write path, so a holder of the write side
    // sees no mapping change halfway. It is released before the PEB is given back.
    down_read(&ubi->fm_eba_sem);
    vol->eba_tbl->entries[lnum].pnum = UBI_LEB_UNMAPPED;
    up_read(&ubi->fm_eba_sem);
    err = ubi_wl_put_peb(ubi, vol_id, lnum, pnum, 0);
  }
  leb_write_unlock(ubi, vol_id, lnum);
  return err;
}

// Reads part of a LEB under its read lock. With check set on a static volume, the data is also
// compared with the CRC in the VID header. Bit-flips that were corrected do not fail the read but
// cause the PEB to be scrubbed.
int ubi_eba_read_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int offset, int len, int check) {
  int err, pnum, scrub = 0, vol_id = vol->vol_id;
  u32 crc = 0;
  ubi_vid_io_buf *vidb;

  err = leb_read_lock(ubi, vol_id, lnum);
  if (err)
    return err;
  pnum = vol->eba_tbl->entries[lnum].pnum;
  if (pnum < 0) {
    // Never written: reads as erased flash.
    leb_read_unlock(ubi, vol_id, lnum);
    ubi_assert(vol->vol_type != UBI_STATIC_VOLUME);
    memset(buf, 0xFF, len);
    return 0;
  }
  // Dynamic LEBs can be written piecemeal, so their header holds no CRC for the whole contents
  // that a read could be compared with.
  if (vol->vol_type == UBI_DYNAMIC_VOLUME)
    check = 0;

retry:
  if (check) {
    vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb) {
      err = -ENOMEM;
      goto out_unlock;
    }
    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 1);
    if (err && err != UBI_IO_BITFLIPS) {
      // Positive codes are turned into errnos: a damaged header becomes -EBADMSG, while anything
      // else positive means the table and the flash disagree, which switches the device to
      // read-only.
      if (err > 0) {
        if (err == UBI_IO_BAD_HDR_EBADMSG || err == UBI_IO_BAD_HDR) {
          ubi_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol_id, lnum);
          err = -EBADMSG;
        } else {
          // The table points at a PEB with no header at all.
          err = -EINVAL;
          ubi_ro_mode(ubi);
        }
      }
      ubi_free_vid_buf(vidb);
      goto out_unlock;
    } else if (err == UBI_IO_BITFLIPS) {
      scrub = 1;
    }
    ubi_assert(lnum < static_cast<int>(be32_to_cpu(vidb->hdr->used_ebs)));
    // The CRC covers the whole payload of the LEB, so a checked read has to ask for exactly
    // data_size bytes.
    ubi_assert(len == static_cast<int>(be32_to_cpu(vidb->hdr->data_size)));
    crc = be32_to_cpu(vidb->hdr->data_crc);
    ubi_free_vid_buf(vidb);
  }

  ubi_assert(offset >= 0);
  err = ubi_io_read_data(ubi, buf, pnum, offset, len);
  if (err) {
    if (err == UBI_IO_BITFLIPS) {
      scrub = 1;
    } else if (err == -EBADMSG) {
      // Without a CRC there is nothing to judge the damaged data by, so a dynamic volume reports
      // the error.
      if (vol->vol_type == UBI_DYNAMIC_VOLUME)
        goto out_unlock;
      scrub = 1;
      // For a static volume the CRC has the last word. An unchecked read goes round once more with
      // check set, and if the ECC error recurs then, control falls through to the comparison:
      // matching data is returned and the PEB scrubbed.
      if (!check) {
        ubi_msg(ubi, "force data checking");
        check = 1;
        goto retry;
      }
    } else {
      goto out_unlock;
    }
  }

  if (check) {
    u32 crc1 = ubi_crc32(buf, len);
    if (crc1 != crc) {
      ubi_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
      err = -EBADMSG;
      goto out_unlock;
    }
  }
  err = 0;
  // Reached only with usable data. The scrub request becomes the result, so its failure is
  // reported although buf has been filled.
  if (scrub)
    err = ubi_wl_scrub_peb(ubi, pnum);

out_unlock:
  leb_read_unlock(ubi, vol_id, lnum);
  return err;
}

// Spreads one read over a scatter list, starting at list_pos and page_pos and leaving both at the
// next free byte, so that successive calls fill the list without gaps.
int ubi_eba_read_leb_sg(ubi_device *ubi, ubi_volume *vol, ubi_sgl *sgl, int lnum, int offset, int len, int check) {
  int ret = 0;
  for (;;) {
    ubi_assert(sgl->list_pos < UBI_MAX_SG_COUNT);
    scatterlist *sg = &sgl->sg[sgl->list_pos];
    // Takes the smaller of what is wanted and what the segment has left. With 4096-byte segments
    // and len 6000 from position 0, the passes read 4096 and 1904 bytes and leave page_pos at 1904
    // in the second segment.
    int to_read = len < static_cast<int>(sg->length) - sgl->page_pos ? len : static_cast<int>(sg->length) - sgl->page_pos;
    ret = ubi_eba_read_leb(ubi, vol, lnum, static_cast<u8 *>(sg_virt(sg)) + sgl->page_pos, offset, to_read, check);
    if (ret < 0)
      break;
    offset += to_read;
    len -= to_read;
    if (!len) {
      sgl->page_pos += to_read;
      // An exactly filled segment is stepped over now, so the next call does not start with a read
      // of zero bytes.
      if (sgl->page_pos == static_cast<int>(sg->length)) {
        sgl->list_pos++;
        sgl->page_pos = 0;
      }
      break;
    }
    sgl->list_pos++;
    sgl->page_pos = 0;
  }
  return ret;
}

// Writes into the mapped PEB directly, or maps a fresh one if the LEB has none. The write lock is
// held throughout, so the mapping cannot change between the lookup and the write.
int ubi_eba_write_leb(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int offset, int len) {
  int err, pnum, vol_id = vol->vol_id;
  if (ubi->ro_mode)
    return -EROFS;
  err = leb_write_lock(ubi, vol_id, lnum);
  if (err)
    return err;

  pnum = vol->eba_tbl->entries[lnum].pnum;
  if (pnum >= 0) {
    err = ubi_io_write_data(ubi, buf, pnum, offset, len);
    if (err) {
      ubi_warn(ubi, "failed to write data to PEB %d", pnum);
      // Recovery by moving to another PEB is tried only for an I/O error on flash that can have
      // bad blocks; its result replaces the error.
      if (err == -EIO && ubi->bad_allowed)
        err = recover_peb(ubi, pnum, vol_id, lnum, buf, offset, len);
    }
  } else {
    ubi_vid_io_buf *vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb) {
      leb_write_unlock(ubi, vol_id, lnum);
      return -ENOMEM;
    }
    fill_vid_hdr(ubi, vol, lnum, vidb->hdr, UBI_VID_DYNAMIC);
    err = write_with_retries(ubi, vol, lnum, vidb, buf, offset, len);
    ubi_free_vid_buf(vidb);
  }
  // An error still standing after retries and recovery makes the device read-only, which stops
  // further changes.
  if (err)
    ubi_ro_mode(ubi);
  leb_write_unlock(ubi, vol_id, lnum);
  return err;
}

// Writes one whole LEB of a static volume. The LEB must be unmapped, and used_ebs is the number of
// LEBs holding data, so that used_ebs - 1 is the last one.
int ubi_eba_write_leb_st(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len, int used_ebs) {
  int err, data_size = len, vol_id = vol->vol_id;
  if (ubi->ro_mode)
    return -EROFS;
  if (lnum == used_ebs - 1)
    // The last LEB may be partial; the flash write covers whole units.
    len = align_up(data_size, ubi->min_io_size);
  else
    ubi_assert(!(len & (ubi->min_io_size - 1)));

  ubi_vid_io_buf *vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
  if (!vidb)
    return -ENOMEM;
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  err = leb_write_lock(ubi, vol_id, lnum);
  if (err) {
    ubi_free_vid_buf(vidb);
    return err;
  }
  fill_vid_hdr(ubi, vol, lnum, vid_hdr, UBI_VID_STATIC);
  // Header and CRC use the unpadded size, which is the length a checked read must later ask for.
  vid_hdr->data_size = cpu_to_be32(data_size);
  vid_hdr->used_ebs = cpu_to_be32(used_ebs);
  vid_hdr->data_crc = cpu_to_be32(ubi_crc32(buf, data_size));
  ubi_assert(vol->eba_tbl->entries[lnum].pnum < 0);

  err = write_with_retries(ubi, vol, lnum, vidb, buf, 0, len);
  if (err)
    ubi_ro_mode(ubi);
  leb_write_unlock(ubi, vol_id, lnum);
  ubi_free_vid_buf(vidb);
  return err;
}

// Replaces the contents of a LEB by writing a new PEB and switching to it; try_write_vid_and_data
// then returns the old one.
int ubi_eba_atomic_leb_change(ubi_device *ubi, ubi_volume *vol, int lnum, const void *buf, int len) {
  int err, vol_id = vol->vol_id;
  if (ubi->ro_mode)
    return -EROFS;
  if (len == 0) {
    // An empty LEB is simply unmapped and mapped anew.
    err = ubi_eba_unmap_leb(ubi, vol, lnum);
    if (err)
      return err;
    return ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
  }
  ubi_vid_io_buf *vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
  if (!vidb)
    return -ENOMEM;
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  // alc_mutex admits one atomic change per device at a time and is taken before the LEB lock. The
  // empty case above returns before this point, as the functions it calls take the LEB lock
  // themselves.
  mutex_lock(&ubi->alc_mutex);
  err = leb_write_lock(ubi, vol_id, lnum);
  if (err)
    goto out_mutex;

  fill_vid_hdr(ubi, vol, lnum, vid_hdr, UBI_VID_DYNAMIC);
  // copy_flag marks data_size and data_crc as valid for a dynamic LEB, so an attach can tell a
  // complete new PEB from one cut short.
  vid_hdr->copy_flag = 1;
  vid_hdr->data_size = cpu_to_be32(len);
  vid_hdr->data_crc = cpu_to_be32(ubi_crc32(buf, len));

  // The new PEB is complete before the table switches to it, so a power cut
  // leaves the old or the new contents for the next attach.
  err = write_with_retries(ubi, vol, lnum, vidb, buf, 0, len);
  if (err)
    ubi_ro_mode(ubi);
  leb_write_unlock(ubi, vol_id, lnum);
out_mutex:
  mutex_unlock(&ubi->alc_mutex);
  ubi_free_vid_buf(vidb);
  return err;
}

// Moves a LEB from one PEB to another for wear-levelling. vidb holds the header read from the
// source and is updated for the target. Returns 0 once the table names the target, a MOVE_ code
// telling the caller what to do with the two PEBs, or a negative errno. The caller must hold
// fm_eba_sem.
int ubi_eba_copy_leb(ubi_device *ubi, int from, int to, ubi_vid_io_buf *vidb) {
  int err, vol_id, lnum, data_size, aldata_size, idx;
  ubi_vid_hdr *vid_hdr = vidb->hdr;
  ubi_volume *vol;
  u32 crc;

  ubi_assert(rwsem_is_locked(&ubi->fm_eba_sem));
  vol_id = static_cast<int>(be32_to_cpu(vid_hdr->vol_id));
  lnum = static_cast<int>(be32_to_cpu(vid_hdr->lnum));

  if (vid_hdr->vol_type == UBI_VID_STATIC) {
    data_size = static_cast<int>(be32_to_cpu(vid_hdr->data_size));
    // The read covers whole I/O units, while the CRC is taken over the exact data_size.
    aldata_size = align_up(data_size, ubi->min_io_size);
  } else {
    // For a dynamic LEB the amount of real data is not known yet, so the whole usable area is read
    // and trimmed afterwards.
    data_size = aldata_size = ubi->leb_size - static_cast<int>(be32_to_cpu(vid_hdr->data_pad));
  }

  idx = vol_id2idx(ubi, vol_id);
  if (idx < 0 || idx >= UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT || !(vol = ubi->volumes[idx]))
    return MOVE_CANCEL_RACE;  // the volume is being removed
  if (leb_write_trylock(ubi, vol_id, lnum))
    return MOVE_RETRY;  // the copier never sleeps on a LEB lock
  // The header was read before the lock was taken. If the LEB has since been unmapped or written
  // elsewhere, the source is stale and copying it would bring back old data.
  if (lnum >= vol->eba_tbl->count || vol->eba_tbl->entries[lnum].pnum != from) {
    err = MOVE_CANCEL_RACE;
    goto out_unlock_leb;
  }

  mutex_lock(&ubi->buf_mutex);
  err = ubi_io_read_data(ubi, ubi->peb_buf, from, 0, aldata_size);
  if (err && err != UBI_IO_BITFLIPS) {
    ubi_warn(ubi, "error %d while reading data from PEB %d", err, from);
    err = MOVE_SOURCE_RD_ERR;
    goto out_unlock_buf;
  }
  // Trailing erased bytes of a dynamic LEB are neither copied nor checked.
  if (vid_hdr->vol_type == UBI_VID_DYNAMIC)
    aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_buf, data_size);

  // Reading and checksumming a whole eraseblock takes long, so the processor is offered to other
  // tasks between the steps.
  cond_resched();
  crc = ubi_crc32(ubi->peb_buf, data_size);
  cond_resched();
  // A LEB with nothing but erased bytes has no data to protect, so its header is carried over
  // without being marked as a copy.
  if (data_size > 0) {
    vid_hdr->copy_flag = 1;
    vid_hdr->data_size = cpu_to_be32(data_size);
    vid_hdr->data_crc = cpu_to_be32(crc);
  }
  // Source and target claim the same LEB until the source is erased; the higher number makes the
  // target the newer one.
  put_be64(ubi_next_sqnum(ubi), vid_hdr->sqnum);

  err = ubi_io_write_vid_hdr(ubi, to, vidb);
  if (err) {
    if (err == -EIO)
      err = MOVE_TARGET_WR_ERR;
    goto out_unlock_buf;
  }
  cond_resched();
  // The header is read back before the data is written, so a poor target is noticed early. Even
  // corrected bit-flips reject it, since data should not move to a PEB that already shows them.
  err = ubi_io_read_vid_hdr(ubi, to, vidb, 1);
  if (err) {
    if (err != UBI_IO_BITFLIPS) {
      ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
      if (err != -EIO && err != -ENOMEM && err != -ETIMEDOUT)
        err = err == UBI_IO_BAD_HDR_EBADMSG ? MOVE_TARGET_WR_ERR : MOVE_TARGET_RD_ERR;
    } else {
      err = MOVE_TARGET_BITFLIPS;
    }
    goto out_unlock_buf;
  }
  if (data_size > 0) {
    err = ubi_io_write_data(ubi, ubi->peb_buf, to, 0, aldata_size);
    if (err) {
      if (err == -EIO)
        err = MOVE_TARGET_WR_ERR;
      goto out_unlock_buf;
    }
    cond_resched();
  }
  ubi_assert(vol->eba_tbl->entries[lnum].pnum == from);
  // Switched last, when header and data are written. Every earlier exit leaves the LEB mapped to
  // the source.
  vol->eba_tbl->entries[lnum].pnum = to;

out_unlock_buf:
  mutex_unlock(&ubi->buf_mutex);
out_unlock_leb:
  leb_write_unlock(ubi, vol_id, lnum);
  return err;
}

namespace {

// Above a sequence number of 262144 the warning is held back while the reserve exceeds a tenth of
// the wanted level, but at least 1. For a level of 40, 5 reserved PEBs are silent and 4 still
// warn; for a level of 7 the limit is 1.
void print_rsvd_warning(ubi_device *ubi, u64 max_sqnum) {
  // A mature image has used its reserve honestly; only young ones warn.
  if (max_sqnum > (1u << 18)) {
    int min = ubi->beb_rsvd_level / 10;
    if (!min)
      min = 1;
    if (ubi->beb_rsvd_pebs > min)
      return;
  }
  ubi_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d", ubi->beb_rsvd_pebs,
           ubi->beb_rsvd_level);
  if (ubi->corr_peb_count)
    ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
}

}  // namespace

// Builds every volume's table from the attach results and then sets PEBs aside, first for this
// layer and then for bad-block handling. The volumes and avail_pebs must be set up before the
// call.
int ubi_eba_init(ubi_device *ubi, ubi_attach_info *ai) {
  int i, err, num_volumes = ubi->vtbl_slots + UBI_INT_VOL_COUNT;
  mutex_init(&ubi->alc_mutex);
  ubi->ltree = RB_ROOT;
  // Starting one above the highest number found makes every new header outrank those already on
  // flash.
  ubi->global_sqnum = ai->max_sqnum + 1;

  for (i = 0; i < num_volumes; i++) {
    ubi_volume *vol = ubi->volumes[i];
    if (!vol)
      continue;
    cond_resched();
    ubi_eba_table *tbl = ubi_eba_create_table(vol, vol->reserved_pebs);
    if (IS_ERR(tbl)) {
      err = PTR_ERR<int>(tbl);
      goto out_free;
    }
    // The table is attached to the volume before it is filled, so the cleanup at out_free finds it
    // there.
    ubi_eba_replace_table(vol, tbl);
    ubi_ainf_volume *av = ubi_find_av(ai, idx2vol_id(ubi, i));
    // No PEB was found for this volume, so all its LEBs stay unmapped.
    if (!av)
      continue;
    rb_node *rb = rb_first(&av->root);
    while (rb) {
      ubi_ainf_peb *aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
      // The successor is fetched first because the current node may be taken out of the tree
      // below.
      rb = rb_next(rb);
      if (aeb->lnum >= vol->reserved_pebs) {
        // Left by an interrupted shrink.
        rb_erase(&aeb->u.rb, &av->root);
        // Queued for erasure instead of mapped, as its LEB number lies beyond the end of the
        // table.
        list_add_tail(&aeb->u.list, &ai->erase);
      } else {
        tbl->entries[aeb->lnum].pnum = aeb->pnum;
      }
    }
  }

  if (ubi->avail_pebs < EBA_RESERVED_PEBS) {
    ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->avail_pebs, EBA_RESERVED_PEBS);
    if (ubi->corr_peb_count)
      ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
    err = -ENOSPC;
    goto out_free;
  }
  ubi->avail_pebs -= EBA_RESERVED_PEBS;
  ubi->rsvd_pebs += EBA_RESERVED_PEBS;

  if (ubi->bad_allowed) {
    ubi_calculate_reserved(ubi);
    // With 30 PEBs available and a level of 40, all 30 are reserved with a warning and none stay
    // available; with 50, 40 are reserved and 10 remain.
    if (ubi->avail_pebs < ubi->beb_rsvd_level) {
      ubi->beb_rsvd_pebs = ubi->avail_pebs;
      print_rsvd_warning(ubi, ai->max_sqnum);
    } else {
      ubi->beb_rsvd_pebs = ubi->beb_rsvd_level;
    }
    // The PEBs move from available to reserved, so the sum of the two counters stays the same.
    ubi->avail_pebs -= ubi->beb_rsvd_pebs;
    ubi->rsvd_pebs += ubi->beb_rsvd_pebs;
  }
  return 0;

out_free:
  // Drops the tables of all volumes, including those the loop did not reach; ubi_eba_destroy_table
  // accepts a null table.
  for (i = 0; i < num_volumes; i++)
    if (ubi->volumes[i])
      ubi_eba_replace_table(ubi->volumes[i], nullptr);
  return err;
}

}  // namespace zavik
