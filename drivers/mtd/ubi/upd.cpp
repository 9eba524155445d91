// Volume updates and atomic LEB changes from user data. An update wipes the
// volume and refills it, so the table marks it damaged until its last byte
// is on flash; a LEB change collects the new contents and writes them at
// once.
#include "ubi.h"

#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Feeds user data into a volume in two steps: a start call records the expected byte count and
// allocates upd_buf, then repeated calls to the matching data function copy bytes in until
// upd_received reaches upd_bytes. A volume update writes LEB by LEB as the buffer fills, between
// set_update_marker and clear_update_marker, while a LEB change gathers the whole contents first.
// Both keep their progress in the same volume fields, so each start call asserts that neither
// operation is running. The data functions return 0 while bytes are outstanding, a byte count once
// the last one is stored, or a negative error.
int set_update_marker(ubi_device *ubi, ubi_volume *vol) {
  if (vol->upd_marker) {
    ubi_assert(ubi->vtbl[vol->vol_id].upd_marker);
    return 0;
  }
  ubi_vtbl_record vtbl_rec;
  memcpy(&vtbl_rec, &ubi->vtbl[vol->vol_id], sizeof(vtbl_rec));
  vtbl_rec.upd_marker = 1;
  mutex_lock(&ubi->device_mutex);
  int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
  vol->upd_marker = 1;
  mutex_unlock(&ubi->device_mutex);
  return err;
}

int clear_update_marker(ubi_device *ubi, ubi_volume *vol, s64 bytes) {
  ubi_vtbl_record vtbl_rec;
  memcpy(&vtbl_rec, &ubi->vtbl[vol->vol_id], sizeof(vtbl_rec));
  ubi_assert(vol->upd_marker && vtbl_rec.upd_marker);
  vtbl_rec.upd_marker = 0;
  if (vol->vol_type == UBI_STATIC_VOLUME) {
    u32 rem;
    vol->corrupted = 0;
    vol->used_bytes = bytes;
    // Rounds up to whole LEBs: 250000 bytes in usable LEBs of 126976 give quotient 1 and remainder
    // 123024, so used_ebs becomes 2 and last_eb_bytes 123024. Without a remainder the last LEB
    // counts as full.
    vol->used_ebs = static_cast<int>(div_u64_rem(bytes, vol->usable_leb_size, &rem));
    if (rem)
      vol->used_ebs += 1;
    vol->last_eb_bytes = rem ? static_cast<int>(rem) : vol->usable_leb_size;
  }
  mutex_lock(&ubi->device_mutex);
  int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
  vol->upd_marker = 0;
  mutex_unlock(&ubi->device_mutex);
  return err;
}

// buf must have room beyond len, because the tail is overwritten with padding: up to the next I/O
// unit for a dynamic volume, up to the full usable LEB for a static one.
int write_leb(ubi_device *ubi, ubi_volume *vol, int lnum, void *buf, int len, int used_ebs) {
  if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
    int l = align_up(len, ubi->min_io_size);
    memset(static_cast<u8 *>(buf) + len, 0xFF, l - len);
    // Trailing 0xFF bytes need no programming, since erased flash reads the same, so the length is
    // cut back to the last I/O unit holding other data.
    len = ubi_calc_data_len(ubi, buf, l);
    if (len == 0)
      return 0;  // all erased bytes: the LEB stays unmapped
    return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
  }
  // The padding written for the last LEB is zeros.
  memset(static_cast<u8 *>(buf) + len, 0, vol->usable_leb_size - len);
  return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

// Copies user bytes; a fault zeroes what was not copied.
int copy_in(void *dst, const void *src, int len) {
  unsigned long left = copy_from_user(dst, reinterpret_cast<const void __user *>(src), len);
  if (left) {
    memset(static_cast<u8 *>(dst) + (len - left), 0, left);
    return -EFAULT;
  }
  return 0;
}

}  // namespace

int ubi_start_update(ubi_device *ubi, ubi_volume *vol, s64 bytes) {
  int i, err;
  ubi_assert(!vol->updating && !vol->changing_leb);
  vol->upd_buf = vmalloc(ubi->leb_size);
  if (!vol->upd_buf)
    return -ENOMEM;
  vol->updating = 1;
  err = set_update_marker(ubi, vol);
  if (err)
    return err;
  for (i = 0; i < vol->reserved_pebs; i++) {
    err = ubi_eba_unmap_leb(ubi, vol, i);
    if (err)
      return err;
  }
  // The old contents must be erased before new data arrives, so the pending erasures are waited
  // for here.
  err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
  if (err)
    return err;
  if (bytes == 0) {
    // With no data to come, no later call would finish the update, so it is completed here.
    err = clear_update_marker(ubi, vol, 0);
    if (err)
      return err;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
    vol->updating = 0;
    return 0;
  }
  vol->upd_ebs = static_cast<int>(div_u64(bytes + vol->usable_leb_size - 1, vol->usable_leb_size));
  vol->upd_bytes = bytes;
  vol->upd_received = 0;
  return 0;
}

int ubi_start_leb_change(ubi_device *ubi, ubi_volume *vol, const ubi_leb_change_req *req) {
  ubi_assert(!vol->updating && !vol->changing_leb);
  // Empty contents need no buffer and no data calls; the change happens at once.
  if (req->bytes == 0)
    return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);
  vol->upd_bytes = req->bytes;
  vol->upd_received = 0;
  vol->ch_lnum = req->lnum;
  // The size is rounded up to leave room for the 0xFF padding added before the write.
  vol->upd_buf = vmalloc(align_up(req->bytes, ubi->min_io_size));
  if (!vol->upd_buf)
    return -ENOMEM;
  vol->changing_leb = 1;
  return 0;
}

int ubi_more_update_data(ubi_device *ubi, ubi_volume *vol, const void *buf, int count) {
  int lnum, offs, err = 0, len, to_write = count;
  u32 rem;
  auto *ubuf = static_cast<const u8 *>(buf);
  if (ubi->ro_mode)
    return -EROFS;
  // Progress alone gives the position: 130000 bytes received with usable LEBs of 126976 mean LEB
  // 1, offset 3024.
  lnum = static_cast<int>(div_u64_rem(vol->upd_received, vol->usable_leb_size, &rem));
  offs = static_cast<int>(rem);
  // Bytes beyond the announced total are ignored, and the returned count shrinks with them.
  if (vol->upd_received + count > vol->upd_bytes)
    to_write = count = static_cast<int>(vol->upd_bytes - vol->upd_received);

  if (offs != 0) {
    // A LEB is partly collected: fill it first.
    len = vol->usable_leb_size - offs;
    if (len > count)
      len = count;
    err = copy_in(static_cast<u8 *>(vol->upd_buf) + offs, ubuf, len);
    if (err)
      return err;
    // Write when the LEB is full or the update ends inside it; otherwise the bytes wait in upd_buf
    // for the next call.
    if (offs + len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
      int flush_len = offs + len;
      ubi_assert(flush_len <= vol->usable_leb_size);
      err = write_leb(ubi, vol, lnum, vol->upd_buf, flush_len, vol->upd_ebs);
      if (err)
        return err;
    }
    vol->upd_received += len;
    count -= len;
    ubuf += len;
    lnum += 1;
  }
  while (count) {
    len = count > vol->usable_leb_size ? vol->usable_leb_size : count;
    err = copy_in(vol->upd_buf, ubuf, len);
    if (err)
      return err;
    if (len == vol->usable_leb_size || vol->upd_received + len == vol->upd_bytes) {
      err = write_leb(ubi, vol, lnum, vol->upd_buf, len, vol->upd_ebs);
      // upd_received has not been advanced for this LEB, so the completion test below fails and
      // the error is returned.
      if (err)
        break;
    }
    vol->upd_received += len;
    count -= len;
    lnum += 1;
    ubuf += len;
  }
  ubi_assert(vol->upd_received <= vol->upd_bytes);
  if (vol->upd_received == vol->upd_bytes) {
    // The marker may be cleared only after the pending work is finished, or a power cut could
    // leave an unfinished volume looking good.
    err = ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    if (err)
      return err;
    err = clear_update_marker(ubi, vol, vol->upd_bytes);
    if (err)
      return err;
    vol->updating = 0;
    err = to_write;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
  }
  return err;
}

int ubi_more_leb_change_data(ubi_device *ubi, ubi_volume *vol, const void *buf, int count) {
  int err;
  if (ubi->ro_mode)
    return -EROFS;
  if (vol->upd_received + count > vol->upd_bytes)
    count = static_cast<int>(vol->upd_bytes - vol->upd_received);
  err = copy_in(static_cast<u8 *>(vol->upd_buf) + vol->upd_received, buf, count);
  if (err)
    return err;
  vol->upd_received += count;
  if (vol->upd_received == vol->upd_bytes) {
    // For example, 5000 bytes with an I/O unit of 2048 are padded to 6144, adding 1144 bytes of
    // 0xFF.
    int len = align_up(static_cast<int>(vol->upd_bytes), ubi->min_io_size);
    memset(static_cast<u8 *>(vol->upd_buf) + vol->upd_bytes, 0xFF, len - vol->upd_bytes);
    len = ubi_calc_data_len(ubi, vol->upd_buf, len);
    err = ubi_eba_atomic_leb_change(ubi, vol, vol->ch_lnum, vol->upd_buf, len);
    if (err)
      return err;
  }
  ubi_assert(vol->upd_received <= vol->upd_bytes);
  if (vol->upd_received == vol->upd_bytes) {
    vol->changing_leb = 0;
    err = count;
    vfree(vol->upd_buf);
    vol->upd_buf = nullptr;
  }
  return err;
}

}  // namespace zavik
