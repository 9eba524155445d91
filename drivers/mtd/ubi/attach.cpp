// Attaching by scanning: every PEB is read once, the newest copy of each LEB
// is kept, and the rest is sorted into free, erase, corrupted and foreign
// lists. The volume table, wear levelling and the LEB tables are then built
// from that picture, which is thrown away at the end.
#include "ubi.h"

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

constexpr const char UBI_AEB_SLAB_NAME[] = "ubi_aeb_slab_cache";

// Adds a PEB that holds no usable LEB to one of the lists.
int add_to_list(ubi_attach_info *ai, int pnum, int vol_id, int lnum, int ec, int to_head, list_head *list) {
  ubi_ainf_peb *aeb = ubi_alloc_aeb(ai, pnum, ec);
  if (!aeb)
    return -ENOMEM;
  // The record starts out unmapped, so the volume and LEB numbers are filled in here. Callers pass
  // UBI_LEB_UNMAPPED when the headers gave none.
  aeb->vol_id = vol_id;
  aeb->lnum = lnum;
  // ubi_early_get_peb() walks the erase list from its head, so a PEB added at the head is tried
  // before one added at the tail.
  if (to_head)
    list_add(&aeb->u.list, list);
  else
    list_add_tail(&aeb->u.list, list);
  return 0;
}

// The record's volume and LEB numbers stay unmapped, because the VID header could not be read. A
// corrupted PEB is kept off the erase list so that its data survives.
int add_corrupted(ubi_attach_info *ai, int pnum, int ec) {
  ubi_ainf_peb *aeb = ubi_alloc_aeb(ai, pnum, ec);
  if (!aeb)
    return -ENOMEM;
  // late_analysis() refuses the device when this count reaches its limit, so the count has to grow
  // together with the list.
  ai->corr_peb_count += 1;
  list_add(&aeb->u.list, &ai->corr);
  return 0;
}

// Fastmap PEBs go on a list of their own rather than into a volume tree. The volume ID and
// sequence number are recorded, while lnum stays unmapped.
int add_fastmap(ubi_attach_info *ai, int pnum, const ubi_vid_hdr *vid_hdr, int ec) {
  ubi_ainf_peb *aeb = ubi_alloc_aeb(ai, pnum, ec);
  if (!aeb)
    return -ENOMEM;
  aeb->vol_id = static_cast<int>(be32_to_cpu(vid_hdr->vol_id));
  aeb->sqnum = sqnum_of(vid_hdr);
  list_add(&aeb->u.list, &ai->fastmap);
  return 0;
}

// Compares a header with what the volume's earlier LEBs established. It returns 0 on agreement, or
// dumps both sides and returns -EINVAL. ubi_add_to_av() calls it before touching the tree, so a
// mismatch leaves the volume's LEB records as they were.
int validate_vid_hdr(const ubi_device *ubi, const ubi_vid_hdr *vid_hdr, const ubi_ainf_volume *av, int pnum) {
  int vol_type = vid_hdr->vol_type;
  int vol_id = static_cast<int>(be32_to_cpu(vid_hdr->vol_id));
  int used_ebs = static_cast<int>(be32_to_cpu(vid_hdr->used_ebs));
  int data_pad = static_cast<int>(be32_to_cpu(vid_hdr->data_pad));
  // With no LEBs yet, the volume's fields were just copied from this same header by add_volume(),
  // so there is nothing to compare.
  if (av->leb_count == 0)
    return 0;
  if (vol_id != av->vol_id) {
    ubi_err(ubi, "inconsistent vol_id");
    goto bad;
  }
  {
    // Flash and memory use different constants for the volume type, so one is translated first.
    // The inner block keeps this initialised variable out of scope at the label; without it the
    // earlier goto would jump over its initialisation, which C++ forbids.
    int av_type = av->vol_type == UBI_STATIC_VOLUME ? UBI_VID_STATIC : UBI_VID_DYNAMIC;
    if (vol_type != av_type) {
      ubi_err(ubi, "inconsistent vol_type");
      goto bad;
    }
  }
  if (used_ebs != av->used_ebs) {
    ubi_err(ubi, "inconsistent used_ebs");
    goto bad;
  }
  if (data_pad != av->data_pad) {
    ubi_err(ubi, "inconsistent data_pad");
    goto bad;
  }
  return 0;
bad:
  ubi_err(ubi, "inconsistent VID header at PEB %d", pnum);
  ubi_dump_vid_hdr(vid_hdr);
  ubi_dump_av(av);
  return -EINVAL;
}

// Finds the volume, or creates it with the properties of the first header seen for it. Failure
// comes back as an ERR_PTR, not as null, so callers must test with IS_ERR().
ubi_ainf_volume *add_volume(ubi_attach_info *ai, int vol_id, int pnum, const ubi_vid_hdr *vid_hdr) {
  ubi_assert(vol_id == static_cast<int>(be32_to_cpu(vid_hdr->vol_id)));
  ubi_ainf_volume *av = ubi_find_av(ai, vol_id);
  if (av)
    return av;
  av = ubi_add_av(ai, vol_id);
  if (IS_ERR(av))
    return av;
  av->used_ebs = static_cast<int>(be32_to_cpu(vid_hdr->used_ebs));
  av->data_pad = static_cast<int>(be32_to_cpu(vid_hdr->data_pad));
  av->compat = vid_hdr->compat;
  av->vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
  (void)pnum;
  return av;
}

}  // namespace

// Returns null when the volume has not been seen. The walk must use the same reversed order as
// ubi_add_av(), or existing volumes would be missed.
ubi_ainf_volume *ubi_find_av(const ubi_attach_info *ai, int vol_id) {
  rb_node *p = ai->volumes.rb_node;
  while (p) {
    ubi_ainf_volume *av = rb_entry(p, ubi_ainf_volume, rb);
    if (vol_id == av->vol_id)
      return av;
    // Larger IDs are to the left.
    p = vol_id > av->vol_id ? p->rb_left : p->rb_right;
  }
  return nullptr;
}

// Inserts an empty volume. An ID that is already present gives ERR_PTR(-EEXIST) and leaves the
// tree unchanged. Since larger IDs go left, rb_first() yields the highest ID.
ubi_ainf_volume *ubi_add_av(ubi_attach_info *ai, int vol_id) {
  rb_node **p = &ai->volumes.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    ubi_ainf_volume *av = rb_entry(parent, ubi_ainf_volume, rb);
    if (vol_id == av->vol_id)
      return static_cast<ubi_ainf_volume *>(ERR_PTR(-EEXIST));
    // p ends up at the empty child link where the new node belongs, and parent at the node owning
    // that link. rb_link_node() needs both.
    p = vol_id > av->vol_id ? &(*p)->rb_left : &(*p)->rb_right;
  }
  auto *av = static_cast<ubi_ainf_volume *>(kzalloc(sizeof(ubi_ainf_volume), GFP_KERNEL));
  if (!av)
    return static_cast<ubi_ainf_volume *>(ERR_PTR(-ENOMEM));
  av->highest_lnum = av->leb_count = 0;
  av->vol_id = vol_id;
  av->root = RB_ROOT;
  if (vol_id > ai->highest_vol_id)
    ai->highest_vol_id = vol_id;
  rb_link_node(&av->rb, parent, p);
  rb_insert_color(&av->rb, &ai->volumes);
  ai->vols_found += 1;
  return av;
}

// Returns a zeroed record that is on no list or tree, or null when memory runs out. Volume and LEB
// numbers begin as unmapped, so callers set them only when they are known. The record must go back
// through ubi_free_aeb(), as it comes from the slab cache in ai.
ubi_ainf_peb *ubi_alloc_aeb(ubi_attach_info *ai, int pnum, int ec) {
  auto *aeb = static_cast<ubi_ainf_peb *>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
  if (!aeb)
    return nullptr;
  aeb->pnum = pnum;
  aeb->ec = ec;
  aeb->vol_id = UBI_LEB_UNMAPPED;
  aeb->lnum = UBI_LEB_UNMAPPED;
  return aeb;
}

void ubi_free_aeb(ubi_attach_info *ai, ubi_ainf_peb *aeb) { kmem_cache_free(ai->aeb_slab_cache, aeb); }

// Drops a volume from the attach information. Its PEB records are not freed but move to the erase
// list, so the blocks stay accounted for. The av pointer is invalid afterwards.
void ubi_remove_av(ubi_attach_info *ai, ubi_ainf_volume *av) {
  rb_node *rb;
  // Erasing a node may rebalance the tree, so the first node is looked up afresh on each round.
  // The record leaves the tree before it is linked into the list.
  while ((rb = rb_first(&av->root))) {
    ubi_ainf_peb *aeb = rb_entry(rb, ubi_ainf_peb, u.rb);
    rb_erase(&aeb->u.rb, &av->root);
    list_add_tail(&aeb->u.list, &ai->erase);
  }
  rb_erase(&av->rb, &ai->volumes);
  kfree(av);
  ai->vols_found -= 1;
}

// Decides between a recorded PEB and a newly scanned one that claim the same LEB. A negative
// result is an error. Otherwise bit 0 means the new PEB wins, bit 1 that the winning data had
// bitflips, and bit 2 that the copy with the higher sequence number was corrupted.
int ubi_compare_lebs(ubi_device *ubi, const ubi_ainf_peb *aeb, int pnum, const ubi_vid_hdr *vid_hdr) {
  int len, err, second_is_newer, bitflips = 0, corrupted = 0;
  u64 sqnum2 = sqnum_of(vid_hdr);
  ubi_vid_io_buf *vidb = nullptr;
  const ubi_vid_hdr *newer;
  u32 data_crc, crc;

  // Sequence numbers are what orders the copies, so equal ones cannot be resolved. ubi_add_to_av()
  // has already rejected equal non-zero numbers, which leaves the case where both are zero.
  if (sqnum2 == aeb->sqnum) {
    ubi_err(ubi, "unsupported on-flash UBI format");
    return -EINVAL;
  }
  second_is_newer = sqnum2 > aeb->sqnum;

  if (second_is_newer) {
    // Without the copy flag the higher sequence number settles it, and the data is not read. A
    // flagged copy may have been cut short, so its CRC is checked below.
    if (!vid_hdr->copy_flag)
      return 1;
    newer = vid_hdr;
  } else {
    if (!aeb->copy_flag)
      return 0;
    // From here pnum names the PEB holding the newer copy, so that the data read below goes to the
    // right block. Its header is read again because the record does not keep the data size or CRC.
    pnum = aeb->pnum;
    vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
    if (!vidb)
      return -ENOMEM;
    err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
    if (err) {
      if (err == UBI_IO_BITFLIPS) {
        bitflips = 1;
      } else {
        ubi_err(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", pnum, err);
        // The caller takes non-negative results as the bit mask, so a positive I/O code has to
        // become a negative error.
        if (err > 0)
          err = -EIO;
        goto out_free_vidh;
      }
    }
    newer = vidb->hdr;
  }

  // The newer copy was made by copying: its data must prove complete.
  len = static_cast<int>(be32_to_cpu(newer->data_size));
  mutex_lock(&ubi->buf_mutex);
  err = len ? ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, len) : 0;
  // An uncorrectable ECC error is not fatal here, since the CRC decides whether the data is
  // usable. If the CRC matches anyway, the error is reported as bitflips.
  if (err && err != UBI_IO_BITFLIPS && err != -EBADMSG)
    goto out_unlock;
  data_crc = be32_to_cpu(newer->data_crc);
  crc = ubi_crc32(ubi->peb_buf, len);
  if (crc != data_crc) {
    corrupted = 1;
    bitflips = 0;
    // The newer copy is incomplete, so the older one wins. Bitflips are cleared because they
    // concerned the losing copy.
    second_is_newer = !second_is_newer;
  } else {
    bitflips |= !!err;
  }
  mutex_unlock(&ubi->buf_mutex);
  ubi_free_vid_buf(vidb);
  // If the new PEB has the higher number but a bad CRC, the result is 0 | 0 | 4 = 4 and the old
  // PEB stays. If the recorded PEB is the newer one and is bad, the result is 1 | 0 | 4 = 5 and
  // the new PEB replaces it.
  return second_is_newer | (bitflips << 1) | (corrupted << 2);

out_unlock:
  mutex_unlock(&ubi->buf_mutex);
out_free_vidh:
  ubi_free_vid_buf(vidb);
  return err;
}

// Files one PEB under its volume and LEB. A new LEB gets a record in the volume's tree; a
// duplicate is settled by ubi_compare_lebs() and the losing PEB goes to the erase list. A negative
// return makes the scan fail.
int ubi_add_to_av(ubi_device *ubi, ubi_attach_info *ai, int pnum, int ec, const ubi_vid_hdr *vid_hdr, int bitflips) {
  int vol_id = static_cast<int>(be32_to_cpu(vid_hdr->vol_id));
  int lnum = static_cast<int>(be32_to_cpu(vid_hdr->lnum));
  u64 sqnum = sqnum_of(vid_hdr);
  ubi_ainf_volume *av = add_volume(ai, vol_id, pnum, vid_hdr);
  if (IS_ERR(av))
    return PTR_ERR<int>(av);
  // Updated before any comparison, so the number of a copy that loses counts towards the maximum
  // too.
  if (ai->max_sqnum < sqnum)
    ai->max_sqnum = sqnum;

  rb_node **p = &av->root.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    ubi_ainf_peb *aeb = rb_entry(parent, ubi_ainf_peb, u.rb);
    if (lnum != aeb->lnum) {
      // Smaller LEB numbers go left, so an in-order walk ends at the highest one. self_check_ai()
      // relies on that.
      p = lnum < aeb->lnum ? &(*p)->rb_left : &(*p)->rb_right;
      continue;
    }
    // Two copies of one LEB: keep the one that is newer and whole.
    if (aeb->sqnum == sqnum && sqnum != 0) {
      ubi_err(ubi, "two LEBs with same sequence number %llu", static_cast<unsigned long long>(sqnum));
      ubi_dump_aeb(aeb, 0);
      ubi_dump_vid_hdr(vid_hdr);
      return -EINVAL;
    }
    int cmp_res = ubi_compare_lebs(ubi, aeb, pnum, vid_hdr);
    if (cmp_res < 0)
      return cmp_res;
    if (cmp_res & 1) {
      int err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
      if (err)
        return err;
      // The old PEB must be queued while the record still holds its number and counter. If the
      // allocation fails, the tree still describes the old copy. Bit 2 sends a corrupted loser to
      // the head of the erase list.
      err = add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp_res & 4, &ai->erase);
      if (err)
        return err;
      // The record is reused for the winning PEB. Its key lnum is unchanged, so the tree needs no
      // relinking and leb_count stays correct.
      aeb->ec = ec;
      aeb->pnum = pnum;
      aeb->vol_id = vol_id;
      aeb->lnum = lnum;
      aeb->scrub = ((cmp_res & 2) || bitflips);
      aeb->copy_flag = vid_hdr->copy_flag;
      aeb->sqnum = sqnum;
      // last_data_size belongs to the highest LEB, so it changes only when that LEB is the one
      // being replaced.
      if (av->highest_lnum == lnum)
        av->last_data_size = static_cast<int>(be32_to_cpu(vid_hdr->data_size));
      return 0;
    }
    // The recorded copy stays and the scanned PEB is the loser. Its result is 0, 2, 4 or 6, and
    // bit 2 again selects the head of the list.
    return add_to_list(ai, pnum, vol_id, lnum, ec, cmp_res & 4, &ai->erase);
  }

  int err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
  if (err)
    return err;
  ubi_ainf_peb *aeb = ubi_alloc_aeb(ai, pnum, ec);
  if (!aeb)
    return -ENOMEM;
  aeb->vol_id = vol_id;
  aeb->lnum = lnum;
  aeb->scrub = bitflips;
  aeb->copy_flag = vid_hdr->copy_flag;
  aeb->sqnum = sqnum;
  // The comparison includes equality because highest_lnum starts at 0. With a plain less-than, a
  // volume holding only LEB 0 would never get its last_data_size.
  if (av->highest_lnum <= lnum) {
    av->highest_lnum = lnum;
    av->last_data_size = static_cast<int>(be32_to_cpu(vid_hdr->data_size));
  }
  av->leb_count += 1;
  rb_link_node(&aeb->u.rb, parent, p);
  rb_insert_color(&aeb->u.rb, &av->root);
  return 0;
}

// Hands out an erased PEB while the attach information is still in use. The record is unlinked
// from its list and belongs to the caller. Failure is ERR_PTR(-ENOSPC), not null.
ubi_ainf_peb *ubi_early_get_peb(ubi_device *ubi, ubi_attach_info *ai) {
  ubi_ainf_peb *aeb, *tmp_aeb;
  if (!list_empty(&ai->free)) {
    aeb = list_first_entry(&ai->free, ubi_ainf_peb, u.list);
    list_del(&aeb->u.list);
    return aeb;
  }
  // Prefer PEBs from the head of the erase list: those are the ones most
  // likely interrupted while being erased, and are erased here anyway.
  list_for_each_entry_safe(aeb, tmp_aeb, &ai->erase, u.list) {
    // An unknown counter takes the mean, so that the erased PEB can be given a plausible new EC
    // header.
    if (aeb->ec == -1)
      aeb->ec = ai->mean_ec;
    // A PEB at the counter limit is skipped and stays on the erase list. The loop also moves on to
    // the next PEB when allocation, erase or header write fails.
    if (aeb->ec + 1 == UBI_MAX_ERASECOUNTER) {
      ubi_err(ubi, "erase counter overflow at PEB %d, EC %d", aeb->pnum, aeb->ec + 1);
      continue;
    }
    auto *ec_hdr = static_cast<ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
    if (!ec_hdr)
      continue;
    int err = ubi_io_sync_erase(ubi, aeb->pnum, 0);
    // The erase may return a positive value on success, so only a negative one prevents the header
    // write. After the write, err must be exactly 0.
    if (err >= 0) {
      put_be64(static_cast<u64>(aeb->ec + 1), ec_hdr->ec);
      err = ubi_io_write_ec_hdr(ubi, aeb->pnum, ec_hdr);
    }
    kfree(ec_hdr);
    if (err)
      continue;
    // Raised only once the header is on flash, so that memory and flash agree. A PEB with counter
    // 7 gets 8 in its header and then 8 in its record.
    aeb->ec += 1;
    list_del(&aeb->u.list);
    return aeb;
  }
  ubi_err(ubi, "no free eraseblocks");
  return static_cast<ubi_ainf_peb *>(ERR_PTR(-ENOSPC));
}

namespace {

// A PEB whose EC header is good but whose VID header is not: an empty or
// unreadable data area means a power cut while writing, data means damage
// that needs a human to look at it. 1 when the data is there.
int check_corruption(ubi_device *ubi, const ubi_vid_hdr *vid_hdr, int pnum) {
  int err;
  // peb_buf is shared with ubi_compare_lebs(), and this mutex guards it until the pattern check
  // and the dump are finished.
  mutex_lock(&ubi->buf_mutex);
  memset(ubi->peb_buf, 0x00, ubi->leb_size);
  err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
  if (err == UBI_IO_BITFLIPS || err == -EBADMSG) {
    err = 0;
    goto out_unlock;
  }
  // Other read errors are passed on, and scan_peb() aborts on a negative one. If the area is all
  // 0xFF, err is still 0 and the PEB can be erased.
  if (err)
    goto out_unlock;
  if (ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->leb_size))
    goto out_unlock;
  ubi_err(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
  ubi_err(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
  ubi_dump_vid_hdr(vid_hdr);
  pr_err("hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ubi->peb_buf, ubi->leb_size, true);
  err = 1;
out_unlock:
  mutex_unlock(&ubi->buf_mutex);
  return err;
}

// Classifies one PEB from its EC header and then its VID header. It returns 0 once the PEB is
// counted or filed, and a negative error stops the whole scan. The header buffers in ai are reused
// for each PEB, so whatever must last is copied into a record.
int scan_peb(ubi_device *ubi, ubi_attach_info *ai, int pnum) {
  ubi_ec_hdr *ech = ai->ech;
  ubi_vid_io_buf *vidb = ai->vidb;
  ubi_vid_hdr *vidh = vidb->hdr;
  long long ec = UBI_LEB_UNMAPPED;
  int err, bitflips = 0, vol_id = -1, ec_err = 0;

  err = ubi_io_is_bad(ubi, pnum);
  if (err < 0)
    return err;
  if (err) {
    ai->bad_peb_count += 1;
    return 0;
  }
  // After the marker, headers are no longer read. The remaining good PEBs count as empty and are
  // queued for erasure with an unknown counter, which scan_all() later replaces by the mean.
  if (ai->eof_found) {
    ai->empty_peb_count += 1;
    return add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, 1, &ai->erase);
  }

  err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
  if (err < 0)
    return err;
  {
    const u8 *raw = reinterpret_cast<const u8 *>(ech);
    // Tested before the switch, so the marker takes effect whatever non-negative code the header
    // read returned.
    if (raw[5] == 'E' && raw[6] == 'O' && raw[7] == 'F') {
      pr_notice("UBI: EOF marker found, PEBs from %d will be erased\n", pnum);
      ai->eof_found = 1;
      ai->empty_peb_count += 1;
      return add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, 1, &ai->erase);
    }
  }
  switch (err) {
  case 0:
    break;
  case UBI_IO_BITFLIPS:
    bitflips = 1;
    break;
  case UBI_IO_FF:
    ai->empty_peb_count += 1;
    // A clean blank PEB goes to the tail, while one with bitflips goes to the head and is picked
    // earlier. Neither has a known erase counter.
    return add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, 0, &ai->erase);
  case UBI_IO_FF_BITFLIPS:
    ai->empty_peb_count += 1;
    return add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, 1, &ai->erase);
  case UBI_IO_BAD_HDR_EBADMSG:
  case UBI_IO_BAD_HDR:
    // The PEB is moved and gets a fresh EC header with the mean counter.
    ec_err = err;
    ec = UBI_LEB_UNMAPPED;
    bitflips = 1;
    break;
  default:
    ubi_err(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
    return -EINVAL;
  }

  if (!ec_err) {
    if (ech->version != UBI_VERSION) {
      ubi_err(ubi, "this UBI version is %d, image version is %d", UBI_VERSION, ech->version);
      return -EINVAL;
    }
    u64 ec64 = ec_of(ech);
    // The on-flash counter is 64 bits wide and is later narrowed to int, so it must be
    // range-checked first.
    if (ec64 > UBI_MAX_ERASECOUNTER) {
      ubi_err(ubi, "erase counter overflow, max is %d", UBI_MAX_ERASECOUNTER);
      ubi_dump_ec_hdr(ech);
      return -EINVAL;
    }
    ec = static_cast<long long>(ec64);
    int image_seq = static_cast<int>(be32_to_cpu(ech->image_seq));
    // The first non-zero image sequence number is adopted as the reference, and a zero is
    // tolerated. The series 0, 7, 7 is accepted, and a following 9 is rejected.
    if (!ubi->image_seq)
      ubi->image_seq = image_seq;
    if (image_seq && ubi->image_seq != image_seq) {
      ubi_err(ubi, "bad image sequence number %d in PEB %d, expected %d", image_seq, pnum, ubi->image_seq);
      ubi_dump_ec_hdr(ech);
      return -EINVAL;
    }
  }

  err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
  if (err < 0)
    return err;
  switch (err) {
  case 0:
    break;
  case UBI_IO_BITFLIPS:
    bitflips = 1;
    break;
  case UBI_IO_BAD_HDR_EBADMSG:
    if (ec_err == UBI_IO_BAD_HDR_EBADMSG)
      // Both headers unreadable: may be a bad block, counted against the
      // empty-device decision below.
      ai->maybe_bad_peb_count += 1;
    [[fallthrough]];
  case UBI_IO_BAD_HDR:
    if (ec_err) {
      // Both headers are gone: an interrupted erase.
      err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, static_cast<int>(ec), 1, &ai->erase);
    } else {
      // The EC header was good, so an interrupted erase does not explain the bad VID header. The
      // data area decides between erasing the PEB and preserving it.
      err = check_corruption(ubi, vidh, pnum);
      if (err < 0)
        return err;
      if (!err)
        err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, static_cast<int>(ec), 1, &ai->erase);
      else
        err = add_corrupted(ai, pnum, static_cast<int>(ec));
    }
    if (err)
      return err;
    goto adjust_mean_ec;
  case UBI_IO_FF_BITFLIPS:
    err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, static_cast<int>(ec), 1, &ai->erase);
    if (err)
      return err;
    goto adjust_mean_ec;
  case UBI_IO_FF:
    // A PEB is taken as free only if its EC header was intact and read without bitflips. Otherwise
    // it is erased first, which also gives it a new EC header.
    if (ec_err || bitflips)
      err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, static_cast<int>(ec), 1, &ai->erase);
    else
      err = add_to_list(ai, pnum, UBI_LEB_UNMAPPED, UBI_LEB_UNMAPPED, static_cast<int>(ec), 0, &ai->free);
    if (err)
      return err;
    goto adjust_mean_ec;
  default:
    ubi_err(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
    return -EINVAL;
  }

  vol_id = static_cast<int>(be32_to_cpu(vidh->vol_id));
  if (vol_id > UBI_MAX_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
    int lnum = static_cast<int>(be32_to_cpu(vidh->lnum));
    switch (vidh->compat) {
    case UBI_COMPAT_DELETE:
      ubi_msg(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it", vol_id, lnum);
      return add_to_list(ai, pnum, vol_id, lnum, static_cast<int>(ec), 1, &ai->erase);
    case UBI_COMPAT_RO:
      ubi_msg(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode", vol_id, lnum);
      ubi->ro_mode = 1;
      // Leaves the switch and continues below, so this PEB is still filed under its volume.
      break;
    case UBI_COMPAT_PRESERVE:
      ubi_msg(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
      err = add_to_list(ai, pnum, vol_id, lnum, static_cast<int>(ec), 0, &ai->alien);
      if (err)
        return err;
      // Preserved PEBs are subtracted from the total in late_analysis(), because UBI does not
      // manage them.
      ai->alien_peb_count += 1;
      return 0;
    case UBI_COMPAT_REJECT:
      ubi_err(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
      return -EINVAL;
    }
  }

  if (ec_err)
    ubi_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);
  if (vol_id == UBI_FM_SB_VOLUME_ID || vol_id == UBI_FM_DATA_VOLUME_ID)
    err = add_fastmap(ai, pnum, vidh, static_cast<int>(ec));
  else
    err = ubi_add_to_av(ubi, ai, pnum, static_cast<int>(ec), vidh, bitflips);
  if (err)
    return err;

adjust_mean_ec:
  // With a bad EC header, ec is only the unknown marker, and adding it would distort the mean.
  if (!ec_err) {
    ai->ec_sum += ec;
    ai->ec_count += 1;
    if (ec > ai->max_ec)
      ai->max_ec = static_cast<int>(ec);
  }
  return 0;
}

// Judges the device as a whole after the scan: whether it has too many corrupted PEBs, and whether
// it is blank or holds something other than UBI data.
int late_analysis(ubi_device *ubi, ubi_attach_info *ai) {
  int peb_count = ubi->peb_count - ai->bad_peb_count - ai->alien_peb_count;
  // The limit is 5% of the usable PEBs, or 8 when the division gives 0. For 1000 PEBs it is 50;
  // for 19 it is 8. Reaching the limit is already enough to refuse.
  int max_corr = peb_count / 20 ?: 8;

  if (ai->corr_peb_count) {
    ubi_err(ubi, "%d PEBs are corrupted and preserved", ai->corr_peb_count);
    pr_err("Corrupted PEBs are:");
    ubi_ainf_peb *aeb;
    list_for_each_entry(aeb, &ai->corr, u.list) pr_cont(" %d", aeb->pnum);
    pr_cont("\n");
    if (ai->corr_peb_count >= max_corr) {
      ubi_err(ubi, "too many corrupted PEBs, refusing");
      return -EINVAL;
    }
  }

  // True when no usable PEB carried UBI content. Up to two PEBs with both headers unreadable are
  // tolerated as possible bad blocks: of 1024 PEBs, 1022 empty and 2 unreadable count as blank,
  // while 1021 and 3 are refused.
  if (ai->empty_peb_count + ai->maybe_bad_peb_count == peb_count) {
    if (ai->maybe_bad_peb_count <= 2) {
      ai->is_empty = 1;
      ubi_msg(ubi, "empty MTD device detected");
      get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
    } else {
      ubi_err(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
      return -EINVAL;
    }
  }
  return 0;
}

void destroy_av(ubi_attach_info *ai, ubi_ainf_volume *av) {
  ubi_ainf_peb *aeb, *n;
  // Post-order visits children before their parent and fetches the next node in advance, so nodes
  // can be freed without unlinking or rebalancing.
  rbtree_postorder_for_each_entry_safe(aeb, n, &av->root, u.rb) ubi_free_aeb(ai, aeb);
  kfree(av);
}

// Frees the records on the five lists and in the volume trees, then the cache, then ai. The slab
// cache must be empty before it is destroyed, so that order matters.
void destroy_ai(ubi_attach_info *ai) {
  ubi_ainf_peb *aeb, *aeb_tmp;
  list_head *lists[] = {&ai->alien, &ai->erase, &ai->corr, &ai->free, &ai->fastmap};
  for (list_head *l : lists) {
    list_for_each_entry_safe(aeb, aeb_tmp, l, u.list) {
      list_del(&aeb->u.list);
      ubi_free_aeb(ai, aeb);
    }
  }
  ubi_ainf_volume *av, *avn;
  rbtree_postorder_for_each_entry_safe(av, avn, &ai->volumes, rb) destroy_av(ai, av);
  kmem_cache_destroy(ai->aeb_slab_cache);
  kfree(ai);
}

ubi_attach_info *alloc_ai() {
  // Zeroed memory gives the counters, flags and buffer pointers their starting values. The list
  // heads still need explicit initialisation, because an empty list points to itself.
  auto *ai = static_cast<ubi_attach_info *>(kzalloc(sizeof(ubi_attach_info), GFP_KERNEL));
  if (!ai)
    return nullptr;
  INIT_LIST_HEAD(&ai->corr);
  INIT_LIST_HEAD(&ai->free);
  INIT_LIST_HEAD(&ai->erase);
  INIT_LIST_HEAD(&ai->alien);
  INIT_LIST_HEAD(&ai->fastmap);
  ai->volumes = RB_ROOT;
  ai->aeb_slab_cache = kmem_cache_create(UBI_AEB_SLAB_NAME, sizeof(ubi_ainf_peb), 0, 0, nullptr);
  if (!ai->aeb_slab_cache) {
    kfree(ai);
    return nullptr;
  }
  return ai;
}

int self_check_ai(ubi_device *ubi, ubi_attach_info *ai);

// Scans the PEBs, then settles the results in a fixed order: mean counter, judgement of the
// device, filling in unknown counters, self-check. The two header buffers live only for the
// duration of this function.
int scan_all(ubi_device *ubi, ubi_attach_info *ai) {
  int err;
  ai->ech = static_cast<ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
  if (!ai->ech)
    return -ENOMEM;
  ai->vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
  if (!ai->vidb) {
    err = -ENOMEM;
    goto out_ech;
  }
  for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
    cond_resched();
    err = scan_peb(ubi, ai, pnum);
    if (err < 0)
      goto out_vidh;
  }
  ubi_msg(ubi, "scanning is finished");
  // Guards against division by zero when no EC header was readable; the mean then stays 0. The
  // division rounds down, so counters 10, 11 and 13 give 34 / 3 = 11.
  if (ai->ec_count)
    ai->mean_ec = static_cast<int>(div_u64(ai->ec_sum, ai->ec_count));
  err = late_analysis(ubi, ai);
  if (err)
    goto out_vidh;

  {
    // PEBs whose counter is unknown take the mean.
    ubi_ainf_volume *av;
    ubi_ainf_peb *aeb;
    for (rb_node *r = rb_first(&ai->volumes); r; r = rb_next(r)) {
      av = rb_entry(r, ubi_ainf_volume, rb);
      for (rb_node *r2 = rb_first(&av->root); r2; r2 = rb_next(r2)) {
        aeb = rb_entry(r2, ubi_ainf_peb, u.rb);
        // This must come before self_check_ai(), which rejects negative counters in the volume
        // trees.
        if (aeb->ec == UBI_LEB_UNMAPPED)
          aeb->ec = ai->mean_ec;
      }
    }
    list_head *lists[] = {&ai->free, &ai->corr, &ai->erase};
    for (list_head *l : lists)
      list_for_each_entry(aeb, l, u.list) if (aeb->ec == UBI_LEB_UNMAPPED) aeb->ec = ai->mean_ec;
  }
  err = self_check_ai(ubi, ai);
out_vidh:
  // The success path falls through these labels too, so the buffers are released in either case
  // and the pointers do not dangle.
  ubi_free_vid_buf(ai->vidb);
  ai->vidb = nullptr;
out_ech:
  kfree(ai->ech);
  ai->ech = nullptr;
  return err;
}

}  // namespace

// Builds the attach information, derives the device state from it and then discards it. On failure
// the steps already completed are undone in reverse order. Returns 0 or a negative error.
int ubi_attach(ubi_device *ubi, int force_scan) {
  (void)force_scan;  // every attach scans
  ubi_attach_info *ai = alloc_ai();
  if (!ai)
    return -ENOMEM;
  int err = scan_all(ubi, ai);
  if (err)
    goto out_ai;

  // These totals are copied out because ai is gone by the end of the function.
  ubi->bad_peb_count = ai->bad_peb_count;
  ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
  ubi->corr_peb_count = ai->corr_peb_count;
  ubi->max_ec = ai->max_ec;
  ubi->mean_ec = ai->mean_ec;

  // The three steps depend on this order: the volume table sets up the volumes, and the unwinding
  // labels below assume wear levelling was started before the LEB tables. A failure here skips to
  // out_ai, so only ai is released.
  err = ubi_read_volume_table(ubi, ai);
  if (err)
    goto out_ai;
  err = ubi_wl_init(ubi, ai);
  if (err)
    goto out_vtbl;
  err = ubi_eba_init(ubi, ai);
  if (err)
    goto out_wl;
  destroy_ai(ai);
  return 0;

out_wl:
  ubi_wl_close(ubi);
out_vtbl:
  ubi_free_internal_volumes(ubi);
  // Covers the user volumes in slots 0 to vtbl_slots - 1; the internal ones above them were just
  // freed. Each LEB table is dropped before the volume that refers to it.
  for (int i = 0; i < ubi->vtbl_slots; i++) {
    if (ubi->volumes[i])
      ubi_eba_replace_table(ubi->volumes[i], nullptr);
    kfree(ubi->volumes[i]);
    ubi->volumes[i] = nullptr;
  }
  vfree(ubi->vtbl);
  ubi->vtbl = nullptr;
out_ai:
  destroy_ai(ai);
  return err;
}

namespace {

// The attach information agrees with itself and with the flash; run only
// with the general self-checks on.
int self_check_ai(ubi_device *ubi, ubi_attach_info *ai) {
  if (!ubi->dbg.chk_gen)
    return 0;
  int vols_found = 0, err;
  ubi_ainf_volume *av;
  ubi_ainf_peb *aeb, *last_aeb = nullptr;
  ubi_vid_io_buf *vidb = nullptr;
  ubi_vid_hdr *vidh;
  u8 *buf = nullptr;

  for (rb_node *r = rb_first(&ai->volumes); r; r = rb_next(r)) {
    av = rb_entry(r, ubi_ainf_volume, rb);
    int leb_count = 0;
    cond_resched();
    vols_found += 1;
    // An empty device has no volumes, so finding one contradicts the flag.
    if (ai->is_empty) {
      ubi_err(ubi, "bad is_empty flag");
      goto bad_av;
    }
    if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 || av->used_ebs < 0 ||
        av->data_pad < 0 || av->last_data_size < 0) {
      ubi_err(ubi, "negative values");
      goto bad_av;
    }
    // Valid IDs lie below UBI_MAX_VOLUMES or start at UBI_INTERNAL_VOL_START; the gap between them
    // is unused.
    if (av->vol_id >= UBI_MAX_VOLUMES && av->vol_id < UBI_INTERNAL_VOL_START) {
      ubi_err(ubi, "bad vol_id");
      goto bad_av;
    }
    if (av->vol_id > ai->highest_vol_id) {
      ubi_err(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id, av->vol_id);
      goto out;
    }
    if (av->vol_type != UBI_DYNAMIC_VOLUME && av->vol_type != UBI_STATIC_VOLUME) {
      ubi_err(ubi, "bad vol_type");
      goto bad_av;
    }
    if (av->data_pad > ubi->leb_size / 2) {
      ubi_err(ubi, "bad data_pad");
      goto bad_av;
    }
    last_aeb = nullptr;
    for (rb_node *r2 = rb_first(&av->root); r2; r2 = rb_next(r2)) {
      aeb = rb_entry(r2, ubi_ainf_peb, u.rb);
      cond_resched();
      last_aeb = aeb;
      leb_count += 1;
      if (aeb->pnum < 0 || aeb->ec < 0) {
        ubi_err(ubi, "negative values");
        goto bad_aeb;
      }
      if (aeb->ec > ai->max_ec) {
        ubi_err(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
        goto bad_aeb;
      }
      if (aeb->pnum >= ubi->peb_count) {
        ubi_err(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_count);
        goto bad_aeb;
      }
      // A static volume records its size in used_ebs, so with 5 used blocks the valid LEB numbers
      // are 0 to 4. A dynamic volume must have 0 there.
      if (av->vol_type == UBI_STATIC_VOLUME) {
        if (aeb->lnum >= av->used_ebs) {
          ubi_err(ubi, "bad lnum or used_ebs");
          goto bad_aeb;
        }
      } else if (av->used_ebs != 0) {
        ubi_err(ubi, "non-zero used_ebs");
        goto bad_aeb;
      }
      if (aeb->lnum > av->highest_lnum) {
        ubi_err(ubi, "incorrect highest_lnum or lnum");
        goto bad_aeb;
      }
    }
    if (av->leb_count != leb_count) {
      ubi_err(ubi, "bad leb_count, %d objects in the tree", leb_count);
      goto bad_av;
    }
    if (!last_aeb)
      continue;
    // The walk goes in ascending LEB order, so the last record visited must carry the highest
    // number.
    aeb = last_aeb;
    if (aeb->lnum != av->highest_lnum) {
      ubi_err(ubi, "bad highest_lnum");
      goto bad_aeb;
    }
  }
  if (vols_found != ai->vols_found) {
    ubi_err(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
    goto out;
  }

  vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
  if (!vidb)
    return -ENOMEM;
  vidh = vidb->hdr;
  // The second pass reads each VID header again and compares the records with the flash, while the
  // first looked only at memory.
  for (rb_node *r = rb_first(&ai->volumes); r; r = rb_next(r)) {
    av = rb_entry(r, ubi_ainf_volume, rb);
    last_aeb = nullptr;
    for (rb_node *r2 = rb_first(&av->root); r2; r2 = rb_next(r2)) {
      aeb = rb_entry(r2, ubi_ainf_peb, u.rb);
      cond_resched();
      last_aeb = aeb;
      err = ubi_io_read_vid_hdr(ubi, aeb->pnum, vidb, 1);
      if (err && err != UBI_IO_BITFLIPS) {
        ubi_err(ubi, "VID header is not OK (%d)", err);
        // A positive I/O code is turned into a real error before it travels up through scan_all()
        // to ubi_attach().
        if (err > 0)
          err = -EIO;
        ubi_free_vid_buf(vidb);
        return err;
      }
      int vol_type = vidh->vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
      if (av->vol_type != vol_type) {
        ubi_err(ubi, "bad vol_type");
        goto bad_vid_hdr;
      }
      if (aeb->sqnum != sqnum_of(vidh)) {
        ubi_err(ubi, "bad sqnum %llu", static_cast<unsigned long long>(aeb->sqnum));
        goto bad_vid_hdr;
      }
      if (av->vol_id != static_cast<int>(be32_to_cpu(vidh->vol_id))) {
        ubi_err(ubi, "bad vol_id %d", av->vol_id);
        goto bad_vid_hdr;
      }
      if (av->compat != vidh->compat) {
        ubi_err(ubi, "bad compat %d", vidh->compat);
        goto bad_vid_hdr;
      }
      if (aeb->lnum != static_cast<int>(be32_to_cpu(vidh->lnum))) {
        ubi_err(ubi, "bad lnum %d", aeb->lnum);
        goto bad_vid_hdr;
      }
      if (av->used_ebs != static_cast<int>(be32_to_cpu(vidh->used_ebs))) {
        ubi_err(ubi, "bad used_ebs %d", av->used_ebs);
        goto bad_vid_hdr;
      }
      if (av->data_pad != static_cast<int>(be32_to_cpu(vidh->data_pad))) {
        ubi_err(ubi, "bad data_pad %d", av->data_pad);
        goto bad_vid_hdr;
      }
    }
    if (!last_aeb)
      continue;
    // vidh still holds the header read last, which is that of the volume's highest LEB. Its number
    // and data size can therefore be compared directly.
    if (av->highest_lnum != static_cast<int>(be32_to_cpu(vidh->lnum))) {
      ubi_err(ubi, "bad highest_lnum %d", av->highest_lnum);
      goto bad_vid_hdr;
    }
    if (av->last_data_size != static_cast<int>(be32_to_cpu(vidh->data_size))) {
      ubi_err(ubi, "bad last_data_size %d", av->last_data_size);
      goto bad_vid_hdr;
    }
  }

  // Every PEB must be accounted for.
  buf = static_cast<u8 *>(kzalloc(ubi->peb_count, GFP_KERNEL));
  if (!buf) {
    ubi_free_vid_buf(vidb);
    return -ENOMEM;
  }
  for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
    err = ubi_io_is_bad(ubi, pnum);
    if (err < 0) {
      kfree(buf);
      ubi_free_vid_buf(vidb);
      return err;
    }
    // Bad PEBs have no record anywhere, so they are marked up front to avoid being reported as
    // missing.
    if (err)
      buf[pnum] = 1;
  }
  for (rb_node *r = rb_first(&ai->volumes); r; r = rb_next(r)) {
    av = rb_entry(r, ubi_ainf_volume, rb);
    for (rb_node *r2 = rb_first(&av->root); r2; r2 = rb_next(r2))
      buf[rb_entry(r2, ubi_ainf_peb, u.rb)->pnum] = 1;
  }
  {
    list_head *lists[] = {&ai->free, &ai->corr, &ai->erase, &ai->alien, &ai->fastmap};
    for (list_head *l : lists)
      list_for_each_entry(aeb, l, u.list) buf[aeb->pnum] = 1;
  }
  err = 0;
  // The loop runs to the end even after a miss, so that each unreferenced PEB is named before the
  // check fails.
  for (int pnum = 0; pnum < ubi->peb_count; pnum++)
    if (!buf[pnum]) {
      ubi_err(ubi, "PEB %d is not referred", pnum);
      err = 1;
    }
  kfree(buf);
  ubi_free_vid_buf(vidb);
  if (err)
    goto out;
  return 0;

// This label and bad_av are reached only from the first pass, before vidb is allocated, so they
// have nothing to free. bad_vid_hdr comes from the second pass and must release it.
bad_aeb:
  ubi_err(ubi, "bad attaching information about LEB %d", aeb->lnum);
  ubi_dump_aeb(aeb, 0);
  ubi_dump_av(av);
  goto out;
bad_av:
  ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
  ubi_dump_av(av);
  goto out;
bad_vid_hdr:
  ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
  ubi_dump_av(av);
  ubi_dump_vid_hdr(vidh);
  ubi_free_vid_buf(vidb);
out:
  dump_stack();
  return -EINVAL;
}

}  // namespace

void ubi_free_internal_volumes(ubi_device *ubi) {
  // Internal volumes sit directly after the user slots: with 128 slots, the first is at index 128.
  // Cleared slots are skipped, so a repeated call does not free a volume twice.
  for (int i = ubi->vtbl_slots; i < ubi->vtbl_slots + UBI_INT_VOL_COUNT; i++) {
    if (!ubi->volumes[i])
      continue;
    ubi_eba_replace_table(ubi->volumes[i], nullptr);
    kfree(ubi->volumes[i]);
    ubi->volumes[i] = nullptr;
  }
}

}  // namespace zavik
