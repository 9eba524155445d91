// Mount and unmount: opening the UBI volume a source names, the options,
// the geometry, the ordered start-up and its undoing, remounts, and the
// superblock and inode operations the VFS calls.
#include <zavik/ctype.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/math64.h>
#include <zavik/mount.h>
#include <zavik/pagemap.h>
#include <zavik/rcupdate.h>
#include <zavik/scope_exit.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/shrinker.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "debug.h"
#include "ubifs.h"

namespace zavik {

inline constexpr unsigned long UBIFS_SUPER_MAGIC = 0x24051905;

namespace {

// Created by ubifs_init() before the file system is registered, so every inode allocation finds it
// ready.
kmem_cache *ubifs_inode_slab;

// The pointer is put there by sb_set() and stays valid until kill_ubifs_super() frees it.
inline ubifs_info *sb_info(super_block *sb) { return static_cast<ubifs_info *>(sb->s_fs_info); }

// Parses a decimal, 0x-hexadecimal or 0-octal number that takes the whole
// of [s, end).
bool parse_num(const char *s, const char *end, int *out) {
  // Demanding a digit first keeps out an empty range and a leading sign, which kstrtoul() would
  // accept in the form "+5".
  if (s == end || !isdigit(*s))
    return false;
  char buf[16];
  // Leaves room for the terminating zero, so at most 15 characters are taken.
  if (end - s >= static_cast<long>(sizeof buf))
    return false;
  memcpy(buf, s, end - s);
  buf[end - s] = 0;
  unsigned long v;
  // Base 0 picks the radix from the prefix: "10" gives 10, "0x10" gives 16 and "010" gives 8. The
  // upper bound keeps the cast to int from going negative.
  if (kstrtoul(buf, 0, &v) || v > 0x7fffffff)
    return false;
  *out = static_cast<int>(v);
  return true;
}

// Opens the volume a mount source names: a volume device path, or ubiX_Y,
// ubiY, ubiX:NAME, ubiX!NAME, ubi:NAME, ubi!NAME.
ubi_volume_desc *open_ubi(const char *name, int mode) {
  // A path is tried first; only when that fails is the string read as one of the "ubi" forms.
  ubi_volume_desc *ubi = ubi_open_volume_path(name, mode);
  if (!IS_ERR(ubi))
    return ubi;
  if (strncmp(name, "ubi", 3))
    return ERR_PTR<ubi_volume_desc>(-EINVAL);
  const char *p = name + 3;
  const char *end = p + strlen(p);
  if (*p == ':' || *p == '!') {
    if (!p[1])
      return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // Without a device number the name is looked up on device 0.
    return ubi_open_volume_nm(0, p + 1, mode);
  }
  if (!isdigit(*p))
    return ERR_PTR<ubi_volume_desc>(-EINVAL);
  // Finds the end of the first number. In "ubi1_2" it stops at '_', giving device 1 and volume 2;
  // in "ubi1:data" at ':', giving device 1 and the name "data"; in "ubi3" it reaches the end.
  const char *sep = p;
  while (*sep && *sep != '_' && *sep != ':' && *sep != '!')
    sep++;
  int dev, vol;
  if (!*sep) {
    if (!parse_num(p, end, &vol))
      return ERR_PTR<ubi_volume_desc>(-EINVAL);
    // A lone number is the volume, not the device: "ubi3" opens volume 3 of device 0.
    return ubi_open_volume(0, vol, mode);
  }
  if (!parse_num(p, sep, &dev))
    return ERR_PTR<ubi_volume_desc>(-EINVAL);
  if (*sep == '_') {
    if (!parse_num(sep + 1, end, &vol))
      return ERR_PTR<ubi_volume_desc>(-EINVAL);
    return ubi_open_volume(dev, vol, mode);
  }
  if (!sep[1])
    return ERR_PTR<ubi_volume_desc>(-EINVAL);
  return ubi_open_volume_nm(dev, sep + 1, mode);
}

// Applies options to `c` one by one, at mount and at remount alike. The string is cut up in place
// by strsep(), so the caller can't use it again.
int ubifs_parse_options(ubifs_info *c, char *options, int is_remount) {
  if (!options)
    return 0;
  char *p;
  while ((p = strsep(&options, ","))) {
    // Skips the empty pieces that come from "a,,b" or a trailing comma.
    if (!*p)
      continue;
    if (!strcmp(p, "fast_unmount")) {
      // The mount_opts fields have three states: 0 for not given, and 1 or 2 for the two choices.
      // ubifs_show_options() needs the 0 to print only what was asked for.
      c->mount_opts.unmount_mode = 2;
    } else if (!strcmp(p, "norm_unmount")) {
      c->mount_opts.unmount_mode = 1;
    } else if (!strcmp(p, "bulk_read")) {
      // mount_opts keeps the request for display, while c->bulk_read is the switch the code acts
      // on.
      c->mount_opts.bulk_read = 2;
      c->bulk_read = 1;
    } else if (!strcmp(p, "no_bulk_read")) {
      c->mount_opts.bulk_read = 1;
      c->bulk_read = 0;
    } else if (!strcmp(p, "chk_data_crc")) {
      c->mount_opts.chk_data_crc = 2;
      c->no_chk_data_crc = 0;
    } else if (!strcmp(p, "no_chk_data_crc")) {
      c->mount_opts.chk_data_crc = 1;
      c->no_chk_data_crc = 1;
    } else if (!strncmp(p, "compr=", 6)) {
      const char *name = p + 6;
      if (!strcmp(name, "none"))
        c->mount_opts.compr_type = UBIFS_COMPR_NONE;
      else if (!strcmp(name, "lzo"))
        c->mount_opts.compr_type = UBIFS_COMPR_LZO;
      else if (!strcmp(name, "zlib"))
        c->mount_opts.compr_type = UBIFS_COMPR_ZLIB;
      else {
        ubifs_err(c, "unknown compressor \"%s\"", name);
        return -EINVAL;
      }
      // override_compr marks the choice as explicit, so it is shown again by ubifs_show_options().
      // Whether the compressor is built in is checked later, in mount_ubifs().
      c->mount_opts.override_compr = 1;
      c->default_compr = c->mount_opts.compr_type;
      c->mount_compr = true;
    } else if (!strncmp(p, "ubi=", 4) || !strncmp(p, "vol=", 4)) {
      // Shown by show_options; the source names the volume.
    } else {
      ubifs_msg(c, "UBIFS: parse %s", p);
      if (!strcmp(p, "sync")) {
        c->vfs_sb->s_flags |= SBF_SYNCHRONOUS;
      } else {
        ubifs_err(c, "unrecognized mount option \"%s\" or missing value", p);
        return -EINVAL;
      }
    }
  }
  (void)is_remount;
  return 0;
}

// Gets the bulk-read buffer if there is none yet. Failure isn't an error for the caller: bulk-read
// is switched off and the mount goes on.
void bu_init(ubifs_info *c) {
  if (c->bu_buf)
    return;
  for (;;) {
    c->bu_buf = kmalloc(c->max_bu_buf_len, GFP_KERNEL | __GFP_NOWARN);
    if (c->bu_buf)
      return;
    // One retry with 128 KiB. After that the length is no longer above the limit, so a second
    // failure falls through and the loop ends.
    if (c->max_bu_buf_len > 131072) {
      c->max_bu_buf_len = 131072;
      continue;
    }
    ubifs_warn(c, "cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
    c->mount_opts.bulk_read = 1;
    c->bulk_read = 0;
    return;
  }
}

// Clearing the lowest set bit leaves 0 just for a power of two: 8 & 7 is 0, 12 & 11 is 8. Zero and
// negative values are refused.
int is_pow2(int x) { return x > 0 && !(x & (x - 1)); }

// Derives the geometry from the volume and device information alone, before anything is read from
// flash. The sizes fixed here are needed to allocate buffers and to read the superblock.
int init_constants_early(ubifs_info *c) {
  if (c->vi.corrupted) {
    ubifs_warn(c, "UBI volume is corrupted - read-only mode");
    // ro_media is separate from ro_mount: it says the medium can't be written, and both mount and
    // remount refuse read-write while it is set.
    c->ro_media = 1;
  }
  if (c->di.ro_mode) {
    ubifs_msg(c, "read-only UBI device");
    c->ro_media = 1;
  }
  if (c->vi.vol_type == UBI_STATIC_VOLUME) {
    ubifs_msg(c, "static UBI volume - read-only mode");
    c->ro_media = 1;
  }
  c->leb_cnt = c->vi.size;
  c->leb_size = c->vi.usable_leb_size;
  c->leb_start = c->di.leb_start;
  c->half_leb_size = c->leb_size / 2;
  // Raised to 8 because nodes are aligned to 8 bytes, so a smaller I/O unit would bring nothing.
  c->min_io_size = c->di.min_io_size < 8 ? 8 : c->di.min_io_size;
  c->max_write_size = c->di.max_write_size < 8 ? 8 : c->di.max_write_size;
  // fls() counts bits from 1, so for a unit of 2048 it gives 12 and the shift becomes 11. The
  // shifts are right only for powers of two, which is checked just below.
  c->min_io_shift = fls(c->min_io_size) - 1;
  c->max_write_shift = fls(c->max_write_size) - 1;
  if (c->leb_size < UBIFS_MIN_LEB_SZ) {
    // While probing, as in a silent mount, a volume that doesn't fit is refused without a message.
    if (!c->probing)
      ubifs_err(c, "too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
    return -EINVAL;
  }
  if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
    if (!c->probing)
      ubifs_err(c, "too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
    return -EINVAL;
  }
  if (!is_pow2(c->min_io_size)) {
    if (!c->probing)
      ubifs_err(c, "bad min. I/O size %d", c->min_io_size);
    return -EINVAL;
  }
  // The write buffer must be a whole number of I/O units: 4096 is fine for a unit of 2048, while
  // 1024 is refused.
  if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size || !is_pow2(c->max_write_size)) {
    if (!c->probing)
      ubifs_err(c, "bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
    return -EINVAL;
  }
  ubifs_init_constants(c);
  // The tail of a LEB that is left over once it is filled with data nodes of the largest size.
  c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
  c->max_bu_buf_len = UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ;
  // A bulk read never needs more than one LEB.
  if (c->max_bu_buf_len > c->leb_size)
    c->max_bu_buf_len = c->leb_size;
  return 0;
}

// Derives the sizes that depend on superblock fields such as fanout, key_len, jhead_cnt and
// log_lebs, so it must run after ubifs_read_superblock(). Also rejects a log or LEB too small for
// these values.
int init_constants_sb(ubifs_info *c) {
  c->main_bytes = static_cast<s64>(c->main_lebs) * c->leb_size;
  c->min_idx_node_sz = ubifs_align(UBIFS_BRANCH_SZ + UBIFS_IDX_NODE_SZ + c->key_len, 8);
  c->max_idx_node_sz = ubifs_align(ubifs_idx_node_sz(c->fanout, c->key_len), 8);
  // Worst cases a budget counts in: a full block's data node, an inode node
  // without inline data, the longest entry node.
  c->page_budget = UBIFS_MAX_DATA_NODE_SZ;
  c->inode_budget = UBIFS_INO_NODE_SZ;
  c->dent_budget = UBIFS_MAX_DENT_NODE_SZ;
  // The largest index node depends on the fanout, so this limit can't be a constant like the sizes
  // above.
  c->ranges[UBIFS_IDX_NODE].max_len = c->max_idx_node_sz;
  c->max_znode_sz = static_cast<int>(sizeof(ubifs_znode) + c->fanout * sizeof(ubifs_zbranch));
  // A commit start node and one reference node per journal head have to fit together into a single
  // LEB.
  int tmp = ubifs_align(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
  if (tmp > c->leb_size) {
    ubifs_err(c, "too small LEB size %d, at least %d needed", c->leb_size, tmp);
    return -EINVAL;
  }
  // Rounds up: 1000000 bytes of buds in LEBs of 126976 take 8 LEBs, not 7. The sum is made in 64
  // bits.
  c->max_bud_cnt = static_cast<int>(div_u64(static_cast<u64>(c->max_bud_bytes) + c->leb_size - 1, c->leb_size));
  // Log space for one aligned reference node per bud, rounded up to LEBs, plus one more LEB. With
  // 8 buds and 2048 bytes each, 16384 bytes need 1 LEB, so the log must have 2.
  tmp = (c->max_bud_cnt * c->ref_node_alsz + c->leb_size - 1) / c->leb_size + 1;
  if (c->log_lebs < tmp) {
    ubifs_err(c, "too small log %d LEBs, required min. %d LEBs", c->log_lebs, tmp);
    return -EINVAL;
  }
  // Thirteen sixteenths of the maximum, so that this lower threshold is reached before the hard
  // limit: 1600000 gives 1300000.
  c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
  // Lower bound of one LEB per journal head, one more LEB and a byte. With 3 heads and LEBs of
  // 126976 bytes this is 507905.
  s64 least = static_cast<s64>(c->jhead_cnt + 1) * c->leb_size + 1;
  if (c->bg_bud_bytes < least)
    c->bg_bud_bytes = least;
  // Keeps the hard limit at least one LEB above the smallest background threshold, even if the
  // superblock asks for less.
  if (c->max_bud_bytes < least + c->leb_size)
    c->max_bud_bytes = least + c->leb_size;
  int err = ubifs_calc_lpt_geom(c);
  if (err)
    return err;
  // Subtracts the largest index node, since up to that much may stay unused at the end of an index
  // LEB.
  c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
  // A whole log LEB stays free for the next commit's start, from mount on as
  // after every commit.
  c->min_log_bytes = c->leb_size;
  return 0;
}

// Values that need the figures of the master node. min_idx_lebs is worked out again after the
// journal replay, when the index size may have changed.
void init_constants_master(ubifs_info *c) {
  c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  c->report_rp_size = ubifs_reported_space(c, c->rp_size);
  s64 tmp64 = static_cast<s64>(c->main_lebs - c->jhead_cnt - 3) * (c->leb_size - c->leb_overhead);
  c->block_cnt = static_cast<s64>(ubifs_reported_space(c, tmp64) >> UBIFS_BLOCK_SHIFT);
}

// Records the garbage collection LEB as wholly free, with no dirty space, and as taken, so that
// the free space search doesn't hand it out. Needs gc_lnum to be set, -1 meaning none.
int take_gc_lnum(ubifs_info *c) {
  if (c->gc_lnum == -1) {
    ubifs_err(c, "no LEB for GC");
    return -EINVAL;
  }
  return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
}

// Free and dirty space count together, since dirty space can be reclaimed. Below dark_wm a
// read-write mount couldn't work, so it is refused with -ENOSPC.
int check_free_space(ubifs_info *c) {
  if (c->lst.total_free + c->lst.total_dirty < c->dark_wm) {
    ubifs_err(c, "insufficient free space to mount in R/W mode");
    ubifs_dump_lprops(c);
    return -ENOSPC;
  }
  return 0;
}

// Compacts the log when the LEB after its head is its tail.
int consolidate_if_full(ubifs_info *c) {
  // The log is a ring: after its last LEB, UBIFS_LOG_LNUM + log_lebs - 1, comes UBIFS_LOG_LNUM
  // again.
  int lnum = c->lhead_lnum + 1;
  if (lnum >= UBIFS_LOG_LNUM + c->log_lebs)
    lnum = UBIFS_LOG_LNUM;
  return lnum == c->ltail_lnum ? ubifs_consolidate_log(c) : 0;
}

// Records in the master node that the file system was unmounted cleanly.
int write_clean_master(ubifs_info *c) {
  // The fields are little-endian on flash, so flags are converted, changed and converted back.
  // Clearing the dirty flag is what lets the next mount skip recovery, so all write buffers must
  // be synced before this.
  u32 flags = le32_to_cpu(c->mst_node->flags);
  c->mst_node->flags = cpu_to_le32((flags & ~UBIFS_MST_DIRTY) | UBIFS_MST_NO_ORPHS);
  c->mst_node->gc_lnum = cpu_to_le32(static_cast<u32>(c->gc_lnum));
  return ubifs_write_master(c);
}

int start_bgt(ubifs_info *c) {
  c->bgt = kthread_create(ubifs_bg_thread, c, "%s", c->bgt_name);
  if (IS_ERR(c->bgt)) {
    int err = PTR_ERR<int>(c->bgt);
    // Cleared so that stop_bgt() never takes the error value for a thread.
    c->bgt = nullptr;
    ubifs_err(c, "cannot spawn \"%s\", error %d", c->bgt_name, err);
    return err;
  }
  // kthread_create() leaves the thread asleep; it runs only from here on.
  wake_up_process(c->bgt);
  return 0;
}

// Does nothing without a thread, so it can be called again, as on unmount, where ubifs_put_super()
// has already stopped it. kthread_stop() waits until the thread has ended.
void stop_bgt(ubifs_info *c) {
  if (c->bgt) {
    kthread_stop(c->bgt);
    c->bgt = nullptr;
  }
}

// Each pointer is cleared after it is freed, which makes a second call harmless and lets a
// read-only mount pass buffers it never allocated.
void free_buffers(ubifs_info *c) {
  kfree(c->write_reserve_buf);
  c->write_reserve_buf = nullptr;
  kfree(c->bu_buf);
  c->bu_buf = nullptr;
  vfree(c->ileb_buf);
  c->ileb_buf = nullptr;
  vfree(c->sbuf);
  c->sbuf = nullptr;
  kfree(c->bottom_up_buf);
  c->bottom_up_buf = nullptr;
}

// Releases what the replay and later use built up in memory. It also runs after a replay that
// stopped halfway.
void destroy_journal(ubifs_info *c) {
  ubifs_free_unclean_lebs(c);
  ubifs_destroy_size_tree(c);
  ubifs_destroy_idx_gc(c);
  ubifs_tnc_close(c);
  ubifs_destroy_buds(c);
}

// Takes down a completed mount. The caller holds umount_mutex, and everything that has to reach
// flash must be written by then, since the journal state and the master node are freed here.
void ubifs_umount(ubifs_info *c) {
  dbg_debugfs_exit_fs(c);
  // Leaving the list first keeps the shrinker from finding a mount that is being taken apart.
  list_del_init(&c->infos_link);
  stop_bgt(c);
  destroy_journal(c);
  ubifs_free_jheads(c);
  ubifs_free_orphans(c);
  ubifs_lpt_free(c, 0);
  ubifs_lprops_free(c);
  kfree(c->commit_buf);
  c->commit_buf = nullptr;
  kfree(c->rcvrd_mst_node);
  c->rcvrd_mst_node = nullptr;
  kfree(c->mst_node);
  c->mst_node = nullptr;
  free_buffers(c);
  ubifs_debugging_exit(c);
}

// Brings a volume from geometry to a usable mount; called with umount_mutex held. The order
// matters: superblock, journal heads, master node, LEB properties, journal replay, orphans, then
// space checks or recovery. On failure the guards release what was set up, and the caller closes
// the volume.
int mount_ubifs(ubifs_info *c) {
  c->ro_mount = !!(c->vfs_sb->s_flags & SBF_RDONLY);
  int err = init_constants_early(c);
  if (err)
    return err;
  err = ubifs_debugging_init(c);
  if (err)
    return err;
  // Each stage below undoes itself, in the reverse order, when a later one
  // fails; the mount keeps them all once it is complete.
  scope_exit buffers([c] {
    free_buffers(c);
    ubifs_debugging_exit(c);
  });
  // A volume counts as empty if no LEB is mapped. The first mapped one settles it, so a used
  // volume leaves this loop early.
  for (int lnum = 0; lnum < c->leb_cnt; lnum++) {
    int mapped = ubifs_is_mapped(c, lnum);
    if (mapped < 0)
      return mapped;
    if (mapped) {
      c->empty = 0;
      break;
    }
    c->empty = 1;
    cond_resched();
  }
  // An empty volume must be formatted before use, which takes writes.
  if (c->empty && (c->ro_mount || c->ro_media)) {
    ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_media ? "UBI volume" : "mount");
    return -EROFS;
  }
  // Only a read-only mount is possible here; nothing is downgraded silently.
  if (!c->empty && c->ro_media && !c->ro_mount) {
    ubifs_err(c, "cannot mount read-write - read-only media");
    return -EROFS;
  }
  c->bottom_up_buf = static_cast<int *>(kmalloc_array(BOTTOM_UP_HEIGHT, sizeof(int), GFP_KERNEL));
  c->bottom_up_cnt = BOTTOM_UP_HEIGHT;
  // Holds a whole LEB, as the scan and recovery functions expect of it.
  c->sbuf = vmalloc(c->leb_size);
  if (!c->bottom_up_buf || !c->sbuf)
    return -ENOMEM;
  // Only a read-write mount needs this buffer; ubifs_remount_rw() allocates it when a read-only
  // one changes over.
  if (!c->ro_mount) {
    c->ileb_buf = vmalloc(c->leb_size);
    if (!c->ileb_buf)
      return -ENOMEM;
  }
  if (c->bulk_read)
    bu_init(c);
  if (!c->ro_mount) {
    // Allocated ahead of time, so that a data node can still be written when memory has run out.
    c->write_reserve_buf = kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_KERNEL);
    if (!c->write_reserve_buf)
      return -ENOMEM;
  }
  c->mounting = 1;
  err = ubifs_read_superblock(c);
  if (err)
    return err;
  // A valid superblock was found, so errors from now on are reported even in a silent mount.
  c->probing = 0;
  // default_compr can come from the superblock or from a mount option, so it can be checked only
  // after both are known.
  if (!ubifs_compr_present(c->default_compr)) {
    ubifs_err(c, "'compressor \"%s\" is not compiled in", ubifs_compr_name(c->default_compr));
    return -ENOTSUPP;
  }
  err = init_constants_sb(c);
  if (err)
    return err;
  c->commit_buf = kmalloc(ubifs_commit_buf_size(c), GFP_KERNEL);
  if (!c->commit_buf)
    return -ENOMEM;
  // Whatever part of the heads was made goes with them.
  scope_exit jheads([c] {
    ubifs_free_jheads(c);
    kfree(c->commit_buf);
    c->commit_buf = nullptr;
  });
  err = ubifs_alloc_jheads(c);
  if (err)
    return err;
  snprintf(c->bgt_name, sizeof c->bgt_name, "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
  if (!c->ro_mount) {
    // Started before the guard below exists; start_bgt() cleans up after itself if it fails, and
    // from then on the guard stops the thread.
    err = start_bgt(c);
    if (err)
      return err;
  }
  scope_exit master([c] {
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    kfree(c->mst_node);
    c->mst_node = nullptr;
    stop_bgt(c);
  });
  err = ubifs_read_master(c);
  if (err)
    return err;
  init_constants_master(c);
  // The dirty flag is still set if the last read-write mount wasn't ended by write_clean_master(),
  // for example after a power cut.
  if (le32_to_cpu(c->mst_node->flags) & UBIFS_MST_DIRTY) {
    ubifs_msg(c, "recovery needed");
    c->need_recovery = 1;
    // These repairs write to flash, so a read-only mount leaves them to ubifs_remount_rw().
    if (!c->ro_mount) {
      err = ubifs_recover_inl_heads(c, c->sbuf);
      if (err)
        return err;
    }
  }
  err = ubifs_lprops_init(c);
  if (err)
    return err;
  // The last two arguments ask for the reading and the writing side; a read-only mount sets up
  // just the first.
  err = ubifs_lpt_init(c, 1, !c->ro_mount);
  if (err)
    return err;
  scope_exit lpt([c] {
    ubifs_lpt_free(c, 0);
    ubifs_lprops_free(c);
  });
  if (!c->ro_mount && c->space_fixup) {
    err = ubifs_fixup_free_space(c);
    if (err)
      return err;
  }
  // Sets the dirty flag on flash before the journal is used, so that a power cut from now on leads
  // to recovery at the next mount. If recovery is already needed, the flag is on flash anyway.
  if (!c->ro_mount && !c->need_recovery) {
    c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
    err = ubifs_write_master(c);
    if (err)
      return err;
  }
  err = dbg_check_idx_size(c, static_cast<long long>(c->old_idx_sz));
  if (err)
    return err;
  // What a replay cut short had built goes with the rest.
  scope_exit journal([c] { destroy_journal(c); });
  // Brings the index and the LEB properties up to what the journal holds since the last commit.
  // The free space check and the orphan handling below rely on this.
  err = ubifs_replay_journal(c);
  if (err)
    return err;
  c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  scope_exit orphans([c] { ubifs_free_orphans(c); });
  err = ubifs_mount_orphans(c, c->need_recovery, c->ro_mount);
  if (err)
    return err;
  if (!c->ro_mount) {
    err = check_free_space(c);
    if (err)
      return err;
    // Done before the commit that recovery may run, since that commit needs a free log LEB to
    // start in.
    err = consolidate_if_full(c);
    if (err)
      return err;
    if (c->need_recovery) {
      // Sizes are corrected first, so that the commit that follows writes them out. That step also
      // sees to a LEB for garbage collection.
      err = ubifs_recover_size(c);
      if (!err)
        err = ubifs_rcvry_gc_commit(c);
    } else {
      err = take_gc_lnum(c);
      // The LEB may still hold old data although it was just recorded as free; unmapping makes the
      // two agree.
      if (!err)
        err = ubifs_leb_unmap(c, c->gc_lnum);
    }
    if (err)
      return err;
    err = dbg_check_lprops(c);
    if (err)
      return err;
  } else if (c->need_recovery) {
    // No commit here: the corrected sizes serve this read-only mount, and need_recovery stays set
    // for a later remount.
    err = ubifs_recover_size(c);
    if (err)
      return err;
  } else {
    // Needed even when nothing will be written, because the space figures reported to users depend
    // on this LEB's properties.
    err = take_gc_lnum(c);
    if (err)
      return err;
  }
  // From here on the shrinker can see the mount. It only tries umount_mutex, which is held during
  // the mount, so it passes over it until the end.
  list_add_tail(&c->infos_link, &ubifs_mounts);
  scope_exit listed([c] { list_del_init(&c->infos_link); });
  if (c->need_recovery) {
    if (c->ro_mount) {
      ubifs_msg(c, "recovery deferred");
    } else {
      c->need_recovery = 0;
      ubifs_msg(c, "recovery completed");
    }
  }
  err = dbg_check_filesystem(c);
  if (err)
    return err;
  c->mounting = 0;
  ubifs_msg(c, "UBIFS: mounted UBI device %d, volume %d, name \"%s\"%s", c->vi.ubi_num, c->vi.vol_id, c->vi.name,
            c->ro_mount ? ", R/O mode" : "");
  ubifs_msg(c, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
            c->leb_size >> 10, c->min_io_size, c->max_write_size);
  {
    // The journal size is the bud limit plus the log. With 1000000 bytes of buds and 4 log LEBs of
    // 126976 bytes that is 1507904.
    s64 fs = c->main_bytes, jnl = c->max_bud_bytes + static_cast<s64>(c->log_lebs) * c->leb_size;
    ubifs_msg(c, "FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)",
              static_cast<long long>(fs), static_cast<long long>(fs >> 20), c->main_lebs,
              static_cast<long long>(jnl), static_cast<long long>(jnl >> 20), c->log_lebs + c->max_bud_cnt);
  }
  ubifs_msg(c, "reserved for root: %llu bytes (%llu KiB)", static_cast<unsigned long long>(c->report_rp_size),
            static_cast<unsigned long long>(c->report_rp_size >> 10));
  {
    const u8 *u = c->uuid;
    ubifs_msg(c,
              "media format: w%d/r%d (latest is w%d/r%d), UUID %02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
              "%02X%02X%02X%02X%02X%02X%s",
              c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, u[0], u[1], u[2],
              u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15],
              c->big_lpt ? ", big LPT model" : ", small LPT model");
  }
  err = dbg_debugfs_init_fs(c);
  if (err)
    return err;
  // Nothing can fail any more, so every guard is disarmed; ubifs_umount() now has the duty to undo
  // these stages.
  listed.release();
  orphans.release();
  journal.release();
  lpt.release();
  master.release();
  jheads.release();
  buffers.release();
  return 0;
}

// Ends the mount at the VFS's request: flushes what is buffered, marks the master node clean, then
// frees the state. `c` itself lives on until kill_ubifs_super().
void ubifs_put_super(super_block *sb) {
  ubifs_info *c = sb_info(sb);
  ubifs_msg(c, "un-mount UBI device %d", c->vi.ubi_num);
  mutex_guard umount(&c->umount_mutex);
  if (!c->ro_mount) {
    // The thread must be gone before the buffers are synced, so that it can't start a commit in
    // between.
    stop_bgt(c);
    // After a write error the master node stays dirty on flash, and the next mount will run
    // recovery.
    if (!c->ro_error) {
      for (int i = 0; i < c->jhead_cnt; i++)
        (void)ubifs_wbuf_sync(&c->jheads[i].wbuf);
      int err = write_clean_master(c);
      if (err)
        ubifs_err(c, "failed to write master node, error %d", err);
    } else {
      // Nothing is synced in this case, but the write buffer timers must not fire once the journal
      // heads are freed.
      for (int i = 0; i < c->jhead_cnt; i++)
        hrtimer_cancel(&c->jheads[i].wbuf.timer);
    }
  }
  ubifs_umount(c);
  ubi_close_volume(c->ubi);
  c->ubi = nullptr;
}

// Does what the read-only mount left out: pending recovery, buffers and structures for writing,
// and the background thread. On failure the mount returns to read-only and stays usable.
int ubifs_remount_rw(ubifs_info *c) {
  if (c->rw_incompat) {
    ubifs_err(c, "the file-system is not R/W-compatible");
    ubifs_msg(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
              c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
    return -EROFS;
  }
  // Keeps unmount and the shrinker out until the change is complete.
  mutex_guard umount(&c->umount_mutex);
  dbg_save_space_info(c);
  c->remounting_rw = 1;
  // Cleared before any work, since the steps below write to flash; the error path sets it again.
  c->ro_mount = 0;
  int err = 0;
  if (c->space_fixup) {
    err = ubifs_fixup_free_space(c);
    if (err)
      goto out;
  }
  err = check_free_space(c);
  if (err)
    goto out;
  // The volume has another size than the superblock records, so the new count is written to flash.
  // old_leb_cnt is updated only once that has worked, and a later try would repeat it.
  if (c->old_leb_cnt != c->leb_cnt) {
    auto *sup = static_cast<ubifs_sb_node *>(ubifs_read_sb_node(c));
    if (IS_ERR(sup)) {
      err = PTR_ERR<int>(sup);
      goto out;
    }
    sup->leb_cnt = cpu_to_le32(static_cast<u32>(c->leb_cnt));
    err = ubifs_write_sb_node(c, sup);
    kfree(sup);
    if (err)
      goto out;
    c->old_leb_cnt = c->leb_cnt;
  }
  if (c->need_recovery) {
    ubifs_msg(c, "completing deferred recovery");
    // Finishes the recovery begun at mount. Each step runs only if the one before it succeeded,
    // beginning with the master node that was recovered in memory.
    err = ubifs_write_rcvrd_mst_node(c);
    if (!err)
      err = ubifs_recover_size(c);
    if (!err)
      err = ubifs_clean_lebs(c, c->sbuf);
    if (!err)
      err = ubifs_recover_inl_heads(c, c->sbuf);
  } else {
    err = ubifs_clear_orphans(c);
  }
  if (err)
    goto out;
  // Marks the file system as in use, as the read-write mount does. After recovery the flag may be
  // set already, and the write is saved.
  if (!(le32_to_cpu(c->mst_node->flags) & UBIFS_MST_DIRTY)) {
    c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | UBIFS_MST_DIRTY);
    err = ubifs_write_master(c);
    if (err)
      goto out;
  }
  c->ileb_buf = vmalloc(c->leb_size);
  c->write_reserve_buf = kmalloc(COMPRESSED_DATA_NODE_BUF_SZ, GFP_KERNEL);
  if (!c->ileb_buf || !c->write_reserve_buf) {
    err = -ENOMEM;
    goto out;
  }
  // The reading side exists since the mount, so only the writing side is asked for.
  err = ubifs_lpt_init(c, 0, 1);
  if (err)
    goto out;
  err = start_bgt(c);
  if (err)
    goto out;
  c->orph_buf = vmalloc(c->leb_size);
  if (!c->orph_buf) {
    err = -ENOMEM;
    goto out;
  }
  err = consolidate_if_full(c);
  if (err)
    goto out;
  // After deferred recovery the commit finds and prepares the collection LEB. Otherwise it was
  // chosen at mount and only has to be unmapped.
  err = c->need_recovery ? ubifs_rcvry_gc_commit(c) : ubifs_leb_unmap(c, c->gc_lnum);
  if (err)
    goto out;
  c->remounting_rw = 0;
  if (c->need_recovery) {
    c->need_recovery = 0;
    ubifs_msg(c, "deferred recovery completed");
  } else {
    // Compares with the figures saved at the start; skipped when a deferred recovery was
    // completed.
    err = dbg_check_space_info(c);
  }
  return err;
out:
  // All error paths end here, however far they got. That works because freeing a null pointer and
  // stopping a missing thread do nothing.
  c->ro_mount = 1;
  vfree(c->orph_buf);
  c->orph_buf = nullptr;
  stop_bgt(c);
  kfree(c->write_reserve_buf);
  c->write_reserve_buf = nullptr;
  vfree(c->ileb_buf);
  c->ileb_buf = nullptr;
  // Passes 1, unlike the 0 in ubifs_umount(): the mount lives on read-only and still needs the
  // part used for reading.
  ubifs_lpt_free(c, 1);
  c->remounting_rw = 0;
  return err;
}

// The reverse of ubifs_remount_rw(). It can't refuse: an error is handed to ubifs_ro_mode() and
// the change goes on.
void ubifs_remount_ro(ubifs_info *c) {
  mutex_guard umount(&c->umount_mutex);
  stop_bgt(c);
  dbg_save_space_info(c);
  for (int i = 0; i < c->jhead_cnt; i++) {
    int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
    if (err)
      ubifs_ro_mode(c, err);
  }
  // Comes after the syncs, because a clean master node promises that the journal is complete on
  // flash.
  int err = write_clean_master(c);
  if (err)
    ubifs_ro_mode(c, err);
  vfree(c->orph_buf);
  c->orph_buf = nullptr;
  kfree(c->write_reserve_buf);
  c->write_reserve_buf = nullptr;
  vfree(c->ileb_buf);
  c->ileb_buf = nullptr;
  ubifs_lpt_free(c, 1);
  // Set only after the last write above.
  c->ro_mount = 1;
  err = dbg_check_space_info(c);
  if (err)
    ubifs_ro_mode(c, err);
}

int ubifs_remount_fs(super_block *sb, int *flags, char *data) {
  ubifs_info *c = sb_info(sb);
  // Writes out dirty pages and inodes while the mount can still be written.
  sync_filesystem(sb);
  // Runs before the change of mode, so a bad option string leaves the mount read-only or
  // read-write as it was.
  int err = ubifs_parse_options(c, data, 1);
  if (err) {
    ubifs_err(c, "invalid or unknown remount parameter");
    return err;
  }
  bool want_ro = *flags & static_cast<int>(SBF_RDONLY);
  if (c->ro_mount && !want_ro) {
    // An earlier error has stopped all writing, and this state lasts until the volume is unmounted
    // and mounted again.
    if (c->ro_error) {
      ubifs_msg(c, "cannot re-mount R/W due to prior errors");
      return -EROFS;
    }
    if (c->ro_media) {
      ubifs_msg(c, "cannot re-mount R/W - UBI volume is R/O");
      return -EROFS;
    }
    err = ubifs_remount_rw(c);
    if (err)
      return err;
  } else if (!c->ro_mount && want_ro) {
    if (c->ro_error) {
      ubifs_msg(c, "cannot re-mount R/O due to prior errors");
      return -EROFS;
    }
    ubifs_remount_ro(c);
  }
  if (c->bulk_read) {
    bu_init(c);
  } else {
    // A reader may be using the buffer under bu_mutex, so it is freed only with that lock held.
    mutex_guard bu(&c->bu_mutex);
    kfree(c->bu_buf);
    c->bu_buf = nullptr;
  }
  return 0;
}

inode *ubifs_alloc_inode(super_block *) {
  auto *ui = static_cast<ubifs_inode *>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
  if (!ui)
    return nullptr;
  // Clears everything behind the embedded VFS inode, which must be the first member. That part was
  // set up by inode_slab_ctor() and must not be wiped: the constructor doesn't run again when an
  // object is reused.
  memset(reinterpret_cast<u8 *>(ui) + sizeof(inode), 0, sizeof(*ui) - sizeof(inode));
  mutex_init(&ui->ui_mutex);
  return &ui->vfs_inode;
}

// Runs when no RCU reader can hold the inode any longer. `data` goes here too, since i_link of a
// symlink points into it.
void ubifs_i_callback(rcu_head *head) {
  inode *in = container_of(head, struct inode, i_rcu);
  ubifs_inode *ui = ubifs_inode_of(in);
  kfree(ui->data);
  ui->data = nullptr;
  kmem_cache_free(ubifs_inode_slab, ui);
}

// Path lookup may still read the inode under RCU, so freeing waits for a grace period.
void ubifs_destroy_inode(inode *in) { call_rcu(&in->i_rcu, ubifs_i_callback); }

void ubifs_dirty_inode(inode *in, int) {
  ubifs_inode *ui = ubifs_inode_of(in);
  // The flag stands for budgeted space, so it may be changed only under ui_mutex; the caller has
  // to hold it.
  ubifs_assert(sb_info(in->i_sb), mutex_is_locked(&ui->ui_mutex));
  if (!ui->dirty)
    ui->dirty = 1;
}

int ubifs_write_inode(inode *in, void *) {
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_assert(c, !ui->xattr);
  if (is_bad_inode(in))
    return 0;
  int err = 0;
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    // Checked under the lock, as another task may have written the inode already. Returning here
    // also avoids giving back the budget twice.
    if (!ui->dirty)
      return 0;
    // An inode without links isn't written; ubifs_evict_inode() will delete it.
    if (in->i_nlink) {
      err = ubifs_jnl_write_inode(c, in);
      if (err)
        ubifs_err(c, "can't write inode %lu, error %d", static_cast<unsigned long>(in->i_ino), err);
      else
        err = dbg_check_inode_size(c, in, ui->ui_size);
    }
    ui->dirty = 0;
  }
  // Done after dropping ui_mutex, and also when the write failed, because the inode no longer
  // counts as dirty.
  ubifs_release_dirty_inode_budget(c, ui);
  return err;
}

// Called when the VFS drops an inode from memory. One that still has links merely leaves the
// cache; one without is deleted from the file system too.
void ubifs_evict_inode(inode *in) {
  ubifs_info *c = sb_info(in->i_sb);
  ubifs_inode *ui = ubifs_inode_of(in);
  if (!ui->xattr) {
    truncate_inode_pages_final(&in->i_data);
    // A bad inode was never read properly, so nothing may be deleted on the strength of its link
    // count.
    if (in->i_nlink || is_bad_inode(in))
      goto done;
    ui->ui_size = 0;
    in->i_size = 0;
    int err = ubifs_jnl_delete_inode(c, in);
    if (err)
      ubifs_err(c, "can't delete inode %lu, error %d", static_cast<unsigned long>(in->i_ino), err);
  }
done:
  // An inode can get here dirty without having been written; its budget must be returned or that
  // space would stay reserved.
  if (ui->dirty)
    ubifs_release_dirty_inode_budget(c, ui);
  clear_inode(in);
}

int ubifs_statfs(dentry *d, statfs_info *buf) {
  ubifs_info *c = sb_info(d->d_sb);
  s64 free = ubifs_get_free_space(c);
  buf->f_type = UBIFS_SUPER_MAGIC;
  buf->f_bsize = UBIFS_BLOCK_SIZE;
  buf->f_blocks = static_cast<u64>(c->block_cnt);
  buf->f_bfree = static_cast<u64>(free) >> UBIFS_BLOCK_SHIFT;
  // Space reserved for root is in f_bfree but not in f_bavail. The comparison comes first because
  // the difference would otherwise wrap to a huge unsigned number.
  buf->f_bavail = free > c->report_rp_size ? static_cast<u64>(free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT : 0;
  buf->f_files = 0;
  buf->f_ffree = 0;
  buf->f_namelen = UBIFS_MAX_NLEN;
  const u8 *u = c->uuid;
  // Folds the 16 bytes of the UUID into 8, so the ID stays the same from one mount to the next.
  buf->f_fsid[0] = get_le32(u, 0) ^ get_le32(u, 8);
  buf->f_fsid[1] = get_le32(u, 4) ^ get_le32(u, 12);
  ubifs_assert(c, buf->f_bfree <= static_cast<u64>(c->block_cnt));
  return 0;
}

int ubifs_sync_fs(super_block *sb, int wait) {
  ubifs_info *c = sb_info(sb);
  // The VFS calls first without waiting and then with it; all the work is left to the second call.
  if (!wait)
    return 0;
  for (int i = 0; i < c->jhead_cnt; i++) {
    int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
    if (err)
      return err;
  }
  // The write buffers are synced first so that the commit covers them, and ubi_sync() then flushes
  // the device below.
  int err = ubifs_run_commit(c);
  if (err)
    return err;
  return ubi_sync(c->vi.ubi_num);
}

int ubifs_show_options(seq_file *s, dentry *root) {
  ubifs_info *c = sb_info(root->d_sb);
  if (c->mount_opts.unmount_mode == 2)
    seq_puts(s, ",fast_unmount");
  else if (c->mount_opts.unmount_mode == 1)
    seq_puts(s, ",norm_unmount");
  if (c->mount_opts.bulk_read == 2)
    seq_puts(s, ",bulk_read");
  else if (c->mount_opts.bulk_read == 1)
    seq_puts(s, ",no_bulk_read");
  if (c->mount_opts.chk_data_crc == 2)
    seq_puts(s, ",chk_data_crc");
  else if (c->mount_opts.chk_data_crc == 1)
    seq_puts(s, ",no_chk_data_crc");
  if (c->mount_opts.override_compr)
    seq_printf(s, ",compr=%s", ubifs_compr_name(c->mount_opts.compr_type));
  // These two come from the open volume, not from the options. ubifs_parse_options() accepts and
  // ignores them, so the printed string can be used for a remount.
  seq_printf(s, ",ubi=%d,vol=%d", c->vi.ubi_num, c->vi.vol_id);
  return 0;
}

const super_operations ubifs_super_operations = {
    .alloc_inode = ubifs_alloc_inode,
    .destroy_inode = ubifs_destroy_inode,
    .dirty_inode = ubifs_dirty_inode,
    .write_inode = ubifs_write_inode,
    .evict_inode = ubifs_evict_inode,
    .put_super = ubifs_put_super,
    .sync_fs = ubifs_sync_fs,
    .statfs = ubifs_statfs,
    .remount_fs = ubifs_remount_fs,
    .show_options = ubifs_show_options,
};

// Makes the state of a mount with its locks, lists and trees ready but empty. Fields not set here
// start as zero. The volume handle is only used to read the information and isn't kept.
ubifs_info *alloc_ubifs_info(ubi_volume_desc *ubi) {
  auto *c = static_cast<ubifs_info *>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  if (!c)
    return nullptr;
  init_rwsem(&c->commit_sem);
  mutex_init(&c->lp_mutex);
  mutex_init(&c->tnc_mutex);
  mutex_init(&c->log_mutex);
  mutex_init(&c->umount_mutex);
  mutex_init(&c->bu_mutex);
  mutex_init(&c->write_reserve_mutex);
  init_waitqueue_head(&c->cmt_wq);
  INIT_LIST_HEAD(&c->infos_link);
  c->buds = RB_ROOT;
  INIT_LIST_HEAD(&c->old_buds);
  INIT_LIST_HEAD(&c->idx_gc);
  INIT_LIST_HEAD(&c->unclean_leb_list);
  c->size_tree = RB_ROOT;
  c->old_idx = RB_ROOT;
  ubifs_orphans_init(c);
  // Checksums of data nodes aren't checked by default; the option chk_data_crc turns this on.
  c->no_chk_data_crc = 1;
  c->highest_inum = UBIFS_FIRST_INO;
  c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
  ubi_get_volume_info(ubi, &c->vi);
  ubi_get_device_info(c->vi.ubi_num, &c->di);
  return c;
}

// Two mounts are of the same file system if they name the same UBI volume device; sget() then
// returns the existing super block.
int sb_test(super_block *sb, void *data) {
  auto *c1 = static_cast<ubifs_info *>(data);
  ubifs_info *c = sb_info(sb);
  return c->vi.cdev == c1->vi.cdev;
}

int sb_set(super_block *sb, void *data) {
  // From here the super block owns the state, and kill_ubifs_super() frees it.
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

int ubifs_fill_super(super_block *sb, void *data, int silent) {
  ubifs_info *c = sb_info(sb);
  c->vfs_sb = sb;
  // Opens the volume a second time, now for writing. The read-only handle of ubifs_mount() served
  // to identify it and is closed there.
  c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_READWRITE);
  if (IS_ERR(c->ubi)) {
    int err = PTR_ERR<int>(c->ubi);
    // An error value must not be left where later code expects a handle or null.
    c->ubi = nullptr;
    return err;
  }
  scope_exit close_volume([&] {
    ubi_close_volume(c->ubi);
    c->ubi = nullptr;
  });
  int err = ubifs_parse_options(c, static_cast<char *>(data), 0);
  if (err)
    return err;
  err = super_setup_bdi_name(sb, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
  if (err)
    return err;
  sb->s_magic = UBIFS_SUPER_MAGIC;
  sb->s_blocksize = UBIFS_BLOCK_SIZE;
  sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
  // Files may have up to 2 TiB, or less if the page cache can't address that much. ubifs_iget()
  // refuses larger inodes.
  c->max_inode_sz = 1LL << 41;
  if (c->max_inode_sz > MAX_LFS_FILESIZE)
    c->max_inode_sz = MAX_LFS_FILESIZE;
  sb->s_maxbytes = c->max_inode_sz;
  sb->s_op = &ubifs_super_operations;
  sb->s_xattr = ubifs_xattr_handlers;
  c->probing = !!silent;
  {
    // Held over the whole start-up, including its undoing, because ubifs_umount() expects the
    // lock.
    mutex_guard umount(&c->umount_mutex);
    err = mount_ubifs(c);
    if (err)
      return err;
    // From here on a failure has a complete mount to take down; the guard runs before the volume
    // is closed.
    scope_exit unmount([&] { ubifs_umount(c); });
    inode *root = ubifs_iget(sb, UBIFS_ROOT_INO);
    if (IS_ERR(root))
      return PTR_ERR<int>(root);
    // d_make_root() takes over the inode reference and drops it on failure, so no iput() is needed
    // here.
    sb->s_root = d_make_root(root);
    if (!sb->s_root)
      return -ENOMEM;
    unmount.release();
  }
  close_volume.release();
  return 0;
}

// Opens the named volume, then either joins a mount that exists for it or fills a new super block.
// The read-only handle opened here is closed on every path.
dentry *ubifs_mount(file_system_type *fs_type, int flags, const char *name, void *data) {
  ubi_volume_desc *ubi = (name && *name) ? open_ubi(name, UBI_READONLY) : ERR_PTR<ubi_volume_desc>(-EINVAL);
  if (IS_ERR(ubi)) {
    if (!(flags & static_cast<int>(SBF_SILENT)))
      printk(KERN_ERR "UBIFS error (pid: %d): cannot open \"%s\", error %d\n", task_pid_nr(current),
             name ? name : "", PTR_ERR<int>(ubi));
    return ERR_CAST<dentry>(ubi);
  }
  ubifs_info *c = alloc_ubifs_info(ubi);
  if (!c) {
    ubi_close_volume(ubi);
    return ERR_PTR<dentry>(-ENOMEM);
  }
  super_block *sb = sget(fs_type, sb_test, sb_set, flags, c);
  if (IS_ERR(sb)) {
    // No super block has taken over the state, so it is freed by hand.
    kfree(c);
    ubi_close_volume(ubi);
    return ERR_CAST<dentry>(sb);
  }
  // A root dentry means that the volume is already mounted. The new state was needed only for the
  // comparison in sb_test() and is dropped.
  if (sb->s_root) {
    ubifs_info *c1 = sb_info(sb);
    kfree(c);
    // Both mounts share one super block and so one ro_mount; a request for the other mode fails
    // with -EBUSY.
    if (!!(flags & static_cast<int>(SBF_RDONLY)) != !!c1->ro_mount) {
      deactivate_locked_super(sb);
      ubi_close_volume(ubi);
      return ERR_PTR<dentry>(-EBUSY);
    }
  } else {
    int err = ubifs_fill_super(sb, data, flags & static_cast<int>(SBF_SILENT) ? 1 : 0);
    if (err) {
      // Ends in kill_ubifs_super(), which frees the state; freeing it here as well would be a
      // double free.
      deactivate_locked_super(sb);
      ubi_close_volume(ubi);
      return ERR_PTR<dentry>(err);
    }
    sb->s_flags |= SBF_ACTIVE | SBF_NOATIME;
  }
  ubi_close_volume(ubi);
  return dget(sb->s_root);
}

void kill_ubifs_super(super_block *s) {
  // Fetched first, since the super block may be gone after kill_anon_super(), while the state is
  // still used by the unmount inside that call.
  ubifs_info *c = sb_info(s);
  kill_anon_super(s);
  kfree(c);
}

file_system_type ubifs_fs_type = {
    .name = "ubifs",
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
};

// Runs once for each slab object when its memory is set up, not at every allocation.
void inode_slab_ctor(void *obj) {
  auto *ui = static_cast<ubifs_inode *>(obj);
  inode_init_once(&ui->vfs_inode);
}

}  // namespace

// Returns the inode with a reference held, or an ERR_PTR. A new one is read from the index,
// checked, given the operations of its type and only then unlocked for others.
inode *ubifs_iget(super_block *sb, unsigned long inum) {
  ubifs_info *c = sb_info(sb);
  inode *in = iget_locked(sb, inum);
  if (!in)
    return ERR_PTR<inode>(-ENOMEM);
  // Already in the cache, filled by an earlier call.
  if (!(in->i_state & ISTATE_NEW))
    return in;
  ubifs_inode *ui = ubifs_inode_of(in);
  int err = 0;
  // Sized for the largest inode node, as the length isn't known before the lookup.
  auto *ino = static_cast<ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
  if (!ino) {
    err = -ENOMEM;
    goto out;
  }
  {
    ubifs_key key;
    ino_key_init(&key, static_cast<u32>(inum));
    err = ubifs_tnc_lookup(c, &key, ino);
    if (err)
      goto out_ino;
    // UBIFS sets times itself, so the VFS must not update them behind its back: each update needs
    // budgeted space.
    in->i_flags |= IFL_NOCMTIME | IFL_NOATIME;
    set_nlink(in, le32_to_cpu(ino->nlink));
    in->i_uid = le32_to_cpu(ino->uid);
    in->i_gid = le32_to_cpu(ino->gid);
    // The seconds are read by their low 32 bits: the clock is 32-bit.
    in->i_atime = {static_cast<s32>(le64_to_cpu(ino->atime_sec)), static_cast<long>(le32_to_cpu(ino->atime_nsec))};
    in->i_mtime = {static_cast<s32>(le64_to_cpu(ino->mtime_sec)), static_cast<long>(le32_to_cpu(ino->mtime_nsec))};
    in->i_ctime = {static_cast<s32>(le64_to_cpu(ino->ctime_sec)), static_cast<long>(le32_to_cpu(ino->ctime_nsec))};
    in->i_mode = static_cast<umode_t>(le32_to_cpu(ino->mode) & 0xFFFF);
    in->i_size = static_cast<loff_t>(le64_to_cpu(ino->size));
    // All three sizes agree at this point; they part when data is written but the inode isn't yet.
    ui->ui_size = ui->synced_i_size = in->i_size;
    ui->creat_sqnum = le64_to_cpu(ino->creat_sqnum);
    ui->flags = static_cast<int>(le32_to_cpu(ino->flags));
    // Kept in two bits, while the check below uses the value as stored: a 5 would become 1 here
    // but is still judged as 5.
    ui->compr_type = le16_to_cpu(ino->compr_type) & 3;
    ui->xattr_cnt = le32_to_cpu(ino->xattr_cnt);
    ui->xattr_size = le32_to_cpu(ino->xattr_size);
    ui->xattr_names = le32_to_cpu(ino->xattr_names);
    ui->data_len = static_cast<int>(le32_to_cpu(ino->data_len));
    ui->xattr = !!(ui->flags & UBIFS_XATTR_FL);
    // The numbers given to `bad` only tell in the log which check failed; the caller gets -EINVAL
    // for each.
    int bad = 0;
    u16 stored_compr = le16_to_cpu(ino->compr_type);
    if (in->i_size > c->max_inode_sz) {
      ubifs_err(c, "inode is too large (%lld)", static_cast<long long>(in->i_size));
      bad = 1;
    } else if (stored_compr >= UBIFS_COMPR_TYPES_CNT) {
      ubifs_err(c, "unknown compression type %d", stored_compr);
      bad = 2;
    } else if (ui->xattr_names + ui->xattr_cnt > 65536) {
      bad = 3;
    } else if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
      bad = 4;
    } else if (ui->xattr && !S_ISREG(in->i_mode)) {
      bad = 5;
    }
    // Just a warning: the inode can still be used, and only data compressed that way can't be
    // read.
    if (!bad && !ubifs_compr_present(ui->compr_type))
      ubifs_warn(c, "inode %lu uses '%s' compression, but it was not compiled in", inum,
                 ubifs_compr_name(ui->compr_type));
    if (!bad) {
      err = dbg_check_dir(c, in);
      if (err)
        goto out_ino;
    }
    if (!bad) {
      switch (in->i_mode & S_IFMT) {
        case S_IFREG:
          in->i_mapping->a_ops = &ubifs_file_address_operations;
          in->i_op = &ubifs_file_inode_operations;
          in->i_fop = &ubifs_file_operations;
          if (ui->xattr) {
            // One byte extra for the terminating zero, so an empty attribute value also gets a
            // valid buffer.
            ui->data = static_cast<u8 *>(kmalloc(ui->data_len + 1, GFP_NOFS));
            if (!ui->data) {
              err = -ENOMEM;
              goto out_ino;
            }
            memcpy(ui->data, ino->data, ui->data_len);
            ui->data[ui->data_len] = 0;
          } else if (ui->data_len) {
            // Only extended attributes keep their contents in the inode node; an ordinary file has
            // data nodes.
            bad = 10;
          }
          break;
        case S_IFDIR:
          in->i_op = &ubifs_dir_inode_operations;
          in->i_fop = &ubifs_dir_operations;
          if (ui->data_len)
            bad = 11;
          break;
        case S_IFLNK:
          in->i_op = &ubifs_symlink_inode_operations;
          if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
            bad = 12;
            break;
          }
          ui->data = static_cast<u8 *>(kmalloc(ui->data_len + 1, GFP_NOFS));
          if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
          }
          memcpy(ui->data, ino->data, ui->data_len);
          ui->data[ui->data_len] = 0;
          // Lets the VFS follow the link without a call into UBIFS, and makes the terminating zero
          // above necessary.
          in->i_link = reinterpret_cast<char *>(ui->data);
          break;
        case S_IFBLK:
        case S_IFCHR: {
          if (ui->data_len != 4 && ui->data_len != 8) {
            bad = 13;
            break;
          }
          ui->data = static_cast<u8 *>(kmalloc(ui->data_len, GFP_NOFS));
          if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
          }
          memcpy(ui->data, ino->data, ui->data_len);
          // The number is little-endian, so the first 4 bytes are its low half when 8 are stored,
          // and one read serves both lengths.
          u32 raw = le32_to_cpu(*reinterpret_cast<const __le32 *>(ino->data));
          in->i_op = &ubifs_file_inode_operations;
          init_special_inode(in, in->i_mode, new_decode_dev(raw));
          break;
        }
        case S_IFSOCK:
        case S_IFIFO:
          in->i_op = &ubifs_file_inode_operations;
          init_special_inode(in, in->i_mode, 0);
          if (ui->data_len)
            bad = 14;
          break;
        default:
          bad = 15;
          break;
      }
    }
    if (bad) {
      ubifs_err(c, "inode %lu validation failed, error %d", inum, bad);
      ubifs_dump_node(c, ino);
      ubifs_dump_inode(c, in);
      err = -EINVAL;
      goto out_ino;
    }
  }
  kfree(ino);
  // Must come before the unlock, so that nobody sees the inode without its flags.
  ubifs_set_inode_flags(in);
  unlock_new_inode(in);
  return in;
out_ino:
  kfree(ino);
out:
  ubifs_err(c, "failed to read inode %lu, error %d", inum, err);
  // Marks the inode bad, wakes those waiting for it and drops the reference. Any `data` already
  // allocated is freed with the inode.
  iget_failed(in);
  return ERR_PTR<inode>(err);
}

// Sets the VFS inode flags from the UBIFS ones.
void ubifs_set_inode_flags(inode *in) {
  unsigned flags = ubifs_inode_of(in)->flags;
  // Clears these four first, so a flag that was removed goes away too; IFL_NOCMTIME and
  // IFL_NOATIME from ubifs_iget() are left alone.
  in->i_flags &= ~(IFL_SYNC | IFL_APPEND | IFL_IMMUTABLE | IFL_DIRSYNC);
  if (flags & UBIFS_SYNC_FL)
    in->i_flags |= IFL_SYNC;
  if (flags & UBIFS_APPEND_FL)
    in->i_flags |= IFL_APPEND;
  if (flags & UBIFS_IMMUTABLE_FL)
    in->i_flags |= IFL_IMMUTABLE;
  if (flags & UBIFS_DIRSYNC_FL)
    in->i_flags |= IFL_DIRSYNC;
}

// Registers the file system last, because a mount can arrive as soon as that is done. On failure
// the labels below undo the finished steps in reverse order, each falling through to the next.
int __init ubifs_init() {
  ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0,
                                       SLAB_MEM_SPREAD | SLAB_RECLAIM_ACCOUNT, inode_slab_ctor);
  if (!ubifs_inode_slab)
    return -ENOMEM;
  int err = register_shrinker(&ubifs_shrinker_info);
  if (err)
    goto out_slab;
  err = ubifs_compressors_init();
  if (err)
    goto out_shrinker;
  err = dbg_debugfs_init();
  if (err)
    goto out_compr;
  err = register_filesystem(&ubifs_fs_type);
  if (err) {
    printk(KERN_ERR "UBIFS error (pid %d): cannot register file system, error %d\n", task_pid_nr(current), err);
    goto out_dbg;
  }
  return 0;
out_dbg:
  dbg_debugfs_exit();
out_compr:
  ubifs_compressors_exit();
out_shrinker:
  unregister_shrinker(&ubifs_shrinker_info);
out_slab:
  kmem_cache_destroy(ubifs_inode_slab);
  return err;
}
late_initcall(ubifs_init);

}  // namespace zavik
