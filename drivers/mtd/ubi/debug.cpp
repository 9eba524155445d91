// UBI's assertion, record dumps, the emulated faults that the debugging
// switches turn on, and small routines the volume layers share.
#include "ubi.h"

#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

// Logs the failure and returns, so the code after a failed assertion goes on running and must not
// count on having been stopped.
void ubi_assert_failed(const char *func, unsigned line) {
  pr_crit("UBI assert failed in %s at %u (pid %d)\n", func, line, current ? current->pid : 0);
  dump_stack();
}

// Only the first call logs and dumps the stack, so the trace shows what caused the switch; later
// calls change nothing.
void ubi_ro_mode(ubi_device *ubi) {
  if (!ubi->ro_mode) {
    ubi->ro_mode = 1;
    ubi_warn(ubi, "switch to read-only mode");
    dump_stack();
  }
}

// Says yes about once in 200 calls while the switch is on. With the switch off no random number is
// drawn.
bool ubi_dbg_is_bitflip(const ubi_device *ubi) {
  return ubi->dbg.emulate_bitflips && !(prandom_u32() % 200);
}
// Shares its switch with the erase failures below, but fires about once in 500 calls against their
// once in 400.
bool ubi_dbg_is_write_failure(const ubi_device *ubi) {
  return ubi->dbg.emulate_io_failures && !(prandom_u32() % 500);
}
bool ubi_dbg_is_erase_failure(const ubi_device *ubi) {
  return ubi->dbg.emulate_io_failures && !(prandom_u32() % 400);
}

// Counts matching calls down to an emulated power cut and returns 1 only at the cut itself. The
// caller argument is a bit mask tested against emulate_power_cut, so kinds of operation can be
// enabled separately.
int ubi_dbg_power_cut(ubi_device *ubi, int caller) {
  if (!(ubi->dbg.emulate_power_cut & caller))
    return 0;
  if (ubi->dbg.power_cut_counter == 0) {
    unsigned range = 0;
    ubi->dbg.power_cut_counter = ubi->dbg.power_cut_min;
    if (ubi->dbg.power_cut_max > ubi->dbg.power_cut_min) {
      range = ubi->dbg.power_cut_max - ubi->dbg.power_cut_min;
      // With a minimum of 100 and a maximum of 150 this yields 100 to 149, so the maximum itself
      // is not reached. A maximum at or below the minimum leaves the count fixed at the minimum.
      ubi->dbg.power_cut_counter += prandom_u32() % range;
    }
    // The call that sets the counter is not counted: a counter of 3 cuts the power on the third
    // matching call after this one. Once it is back at 0, the next matching call draws a new one.
    return 0;
  }
  if (--ubi->dbg.power_cut_counter)
    return 0;
  ubi_msg(ubi, "XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX");
  ubi_ro_mode(ubi);
  return 1;
}

// A debugging aid that gives up silently when it gets no memory. The allocation may sleep, so it
// cannot be called from atomic context.
void ubi_dump_flash(ubi_device *ubi, int pnum, int offset, int len) {
  auto *buf = static_cast<u8 *>(vmalloc(len));
  if (!buf)
    return;
  size_t read;
  // Widened to 64 bits before multiplying: PEB 20000 with 131072-byte PEBs starts at 2621440000,
  // beyond a 32-bit int.
  s64 addr = static_cast<s64>(pnum) * ubi->peb_size + offset;
  int err = mtd_read(ubi->mtd, addr, len, &read, buf);
  // With -EUCLEAN bit flips were corrected and the data is good, so it is dumped like a clean
  // read.
  if (err && err != -EUCLEAN) {
    ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset, read);
  } else {
    ubi_msg(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, len, true);
  }
  vfree(buf);
}

// Takes the header as it lies on flash, with its multi-byte fields in big-endian order, so they
// are converted for printing. The hex dump then shows the raw bytes, which helps when a decoded
// field looks implausible.
void ubi_dump_ec_hdr(const ubi_ec_hdr *ec_hdr) {
  pr_err("Erase counter header dump:\n");
  pr_err("\tmagic          %#08x\n", be32_to_cpu(ec_hdr->magic));
  pr_err("\tversion        %d\n", ec_hdr->version);
  pr_err("\tec             %llu\n", static_cast<unsigned long long>(ec_of(ec_hdr)));
  pr_err("\tvid_hdr_offset %d\n", be32_to_cpu(ec_hdr->vid_hdr_offset));
  pr_err("\tdata_offset    %d\n", be32_to_cpu(ec_hdr->data_offset));
  pr_err("\timage_seq      %d\n", be32_to_cpu(ec_hdr->image_seq));
  pr_err("\thdr_crc        %#08x\n", be32_to_cpu(ec_hdr->hdr_crc));
  pr_err("erase counter header hexdump:\n");
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ec_hdr, UBI_EC_HDR_SIZE, true);
}

void ubi_dump_vid_hdr(const ubi_vid_hdr *vid_hdr) {
  pr_err("Volume identifier header dump:\n");
  pr_err("\tmagic     %08x\n", be32_to_cpu(vid_hdr->magic));
  pr_err("\tversion   %d\n", vid_hdr->version);
  pr_err("\tvol_type  %d\n", vid_hdr->vol_type);
  pr_err("\tcopy_flag %d\n", vid_hdr->copy_flag);
  pr_err("\tcompat    %d\n", vid_hdr->compat);
  pr_err("\tvol_id    %d\n", be32_to_cpu(vid_hdr->vol_id));
  pr_err("\tlnum      %d\n", be32_to_cpu(vid_hdr->lnum));
  pr_err("\tdata_size %d\n", be32_to_cpu(vid_hdr->data_size));
  pr_err("\tused_ebs  %d\n", be32_to_cpu(vid_hdr->used_ebs));
  pr_err("\tdata_pad  %d\n", be32_to_cpu(vid_hdr->data_pad));
  pr_err("\tsqnum     %llu\n", static_cast<unsigned long long>(sqnum_of(vid_hdr)));
  pr_err("\thdr_crc   %08x\n", be32_to_cpu(vid_hdr->hdr_crc));
  pr_err("Volume identifier header hexdump:\n");
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, vid_hdr, UBI_VID_HDR_SIZE, true);
}

namespace {
// A name is printed whole only when name_len matches where it ends.
void dump_name(const char *name, int name_len) {
  // The length may itself be damaged, so its range is tested before strnlen() uses it. A name_len
  // of 5 on a name that ends after 4 characters gives 4, and only the leading characters are
  // printed.
  if (name_len >= 0 && name_len < UBI_VOL_NAME_MAX + 1 &&
      static_cast<int>(strnlen(name, name_len + 1)) == name_len)
    pr_err("\tname            %s\n", name);
  else
    pr_err("\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4]);
}
}  // namespace

void ubi_dump_vol_info(const ubi_volume *vol) {
  pr_err("Volume information dump:\n");
  pr_err("\tvol_id          %d\n", vol->vol_id);
  pr_err("\treserved_pebs   %d\n", vol->reserved_pebs);
  pr_err("\talignment       %d\n", vol->alignment);
  pr_err("\tdata_pad        %d\n", vol->data_pad);
  pr_err("\tvol_type        %d\n", vol->vol_type);
  pr_err("\tname_len        %d\n", vol->name_len);
  pr_err("\tusable_leb_size %d\n", vol->usable_leb_size);
  pr_err("\tused_ebs        %d\n", vol->used_ebs);
  pr_err("\tused_bytes      %lld\n", static_cast<long long>(vol->used_bytes));
  pr_err("\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
  pr_err("\tcorrupted       %d\n", vol->corrupted);
  pr_err("\tupd_marker      %d\n", vol->upd_marker);
  dump_name(vol->name, vol->name_len);
}

// Works on the on-flash record, unlike ubi_dump_vol_info(), which prints the in-memory volume
// without byte order conversion.
void ubi_dump_vtbl_record(const ubi_vtbl_record *r, int idx) {
  int name_len = be16_to_cpu(r->name_len);
  pr_err("Volume table record %d dump:\n", idx);
  pr_err("\treserved_pebs   %d\n", be32_to_cpu(r->reserved_pebs));
  pr_err("\talignment       %d\n", be32_to_cpu(r->alignment));
  pr_err("\tdata_pad        %d\n", be32_to_cpu(r->data_pad));
  pr_err("\tvol_type        %d\n", r->vol_type);
  pr_err("\tupd_marker      %d\n", r->upd_marker);
  pr_err("\tname_len        %d\n", name_len);
  // A record with no name ends the dump here, so its crc line is not printed.
  if (r->name[0] == '\0') {
    pr_err("\tname            NULL\n");
    return;
  }
  dump_name(r->name, name_len);
  pr_err("\tcrc             %#08x\n", be32_to_cpu(r->crc));
}

void ubi_dump_av(const ubi_ainf_volume *av) {
  pr_err("Volume attaching information dump:\n");
  pr_err("\tvol_id         %d\n", av->vol_id);
  pr_err("\thighest_lnum   %d\n", av->highest_lnum);
  pr_err("\tleb_count      %d\n", av->leb_count);
  pr_err("\tcompat         %d\n", av->compat);
  pr_err("\tvol_type       %d\n", av->vol_type);
  pr_err("\tused_ebs       %d\n", av->used_ebs);
  pr_err("\tlast_data_size %d\n", av->last_data_size);
  pr_err("\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const ubi_ainf_peb *aeb, int type) {
  pr_err("eraseblock attaching information dump:\n");
  pr_err("\tec       %d\n", aeb->ec);
  pr_err("\tpnum     %d\n", aeb->pnum);
  // Other types get only the two lines above.
  if (type == 0) {
    pr_err("\tlnum     %d\n", aeb->lnum);
    pr_err("\tscrub    %d\n", aeb->scrub);
    pr_err("\tsqnum    %llu\n", static_cast<unsigned long long>(aeb->sqnum));
  }
}

void ubi_dump_mkvol_req(const ubi_mkvol_req *req) {
  char nm[17];
  pr_err("Volume creation request dump:\n");
  pr_err("\tvol_id    %d\n", req->vol_id);
  pr_err("\talignment %d\n", req->alignment);
  pr_err("\tbytes     %lld\n", static_cast<long long>(req->bytes));
  pr_err("\tvol_type  %d\n", req->vol_type);
  pr_err("\tname_len  %d\n", req->name_len);
  // verify_mkvol_req() dumps requests it has rejected, so the name may have no terminator. Copying
  // 16 bytes and adding a zero keeps the print bounded.
  memcpy(nm, req->name, 16);
  nm[16] = 0;
  pr_err("\t1st 16 characters of name: %s\n", nm);
}

// Finds how much of the buffer needs writing, since trailing 0xFF bytes look the same as erased
// flash. With a 2048-byte unit and the last other byte at index 4999, the 5000 bytes round up to
// 6144. A buffer of nothing but 0xFF gives 0.
int ubi_calc_data_len(const ubi_device *ubi, const void *buf, int length) {
  ubi_assert(!(length & (ubi->min_io_size - 1)));
  const u8 *p = static_cast<const u8 *>(buf);
  int i;
  for (i = length - 1; i >= 0; i--)
    if (p[i] != 0xFF)
      break;
  // The resulting length must stay aligned to the write unit.
  return align_up(i + 1, ubi->min_io_size);
}

// Reads a static volume from end to end with checking turned on. The result is 0 for good data, 1
// for damaged data and negative for other errors; other volumes return 0 unread.
int ubi_check_volume(ubi_device *ubi, int vol_id) {
  ubi_volume *vol = ubi->volumes[vol_id];
  if (vol->vol_type != UBI_STATIC_VOLUME)
    return 0;
  void *buf = vmalloc(vol->usable_leb_size);
  if (!buf)
    return -ENOMEM;
  int err = 0;
  for (int i = 0; i < vol->used_ebs; i++) {
    // The last LEB may be partly filled, so only its last_eb_bytes are read.
    int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
    cond_resched();
    err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
    if (err) {
      if (err == -EBADMSG)
        err = 1;
      break;
    }
  }
  vfree(buf);
  return err;
}

// Sets only the target for the reserve; ubi_update_reserved() moves the PEBs. A limit of 40 with 3
// bad PEBs leaves 37 to reserve, while 45 bad ones would give -5, which is raised to 0.
void ubi_calculate_reserved(ubi_device *ubi) {
  ubi->beb_rsvd_level = ubi->bad_peb_limit - ubi->bad_peb_count;
  if (ubi->beb_rsvd_level < 0) {
    ubi->beb_rsvd_level = 0;
    ubi_warn(ubi,
             "number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB "
             "handling, will use available PEBs (if any)",
             ubi->bad_peb_count, ubi->bad_peb_limit);
  }
}

// Moves PEBs from the available to the reserved count, so their sum stays the same. If 10 are
// needed and 4 are available, 4 move and the rest waits for a later call. A surplus is not given
// back.
void ubi_update_reserved(ubi_device *ubi) {
  int need = ubi->beb_rsvd_level - ubi->beb_rsvd_pebs;
  if (need <= 0 || ubi->avail_pebs == 0)
    return;
  need = min(need, ubi->avail_pebs);
  ubi->avail_pebs -= need;
  ubi->rsvd_pebs += need;
  ubi->beb_rsvd_pebs += need;
  ubi_msg(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

int ubi_bad_peb_limit(const mtd_info *mtd, int max_beb_per1024) {
  // The limit counts the PEBs of the whole chip, not of this partition.
  u64 device_size = mtd_get_device_size(mtd);
  int device_pebs = static_cast<int>(div_u64(device_size, mtd->erasesize));
  // Whole groups of 1024 and the remainder are scaled separately, which keeps the intermediate
  // products small. For 2000 PEBs at 20 per 1024 this is 20 + 19 = 39.
  int limit = device_pebs / 1024 * max_beb_per1024 + device_pebs % 1024 * max_beb_per1024 / 1024;
  // Converts the limit back to see whether the division rounded down: 39 covers 1996 PEBs, fewer
  // than 2000, so the result becomes 40. An allowance of 0 skips this, as it would be a divisor of
  // zero.
  if (max_beb_per1024 && (limit / max_beb_per1024 * 1024 + limit % max_beb_per1024 * 1024 / max_beb_per1024) <
                             device_pebs)
    limit += 1;
  return limit;
}

}  // namespace zavik
