// The flash file system's on-flash structures read from the qvfen-c board's
// NAND through UBI: the superblock, the master node and the LPT's own table
// of a volume made by mkfs.ubifs and ubinize, and the instructions of a scan
// of one LEB full of data nodes (the "bench" target).
#include <asm/cp0.h>
#include <zavik/dcache.h>
#include <zavik/debugfs.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/list.h>
#include <zavik/mmzone.h>
#include <zavik/mtd/ubi.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

#include "../../fs/ubifs/ubifs.h"
#include "fs_manifest.h"

namespace zavik {

namespace {

template <typename Op>
u32 count(Op &&op) {
  write_c0_perfctl0((1u << 5) | 0xf);
  u32 t0 = read_c0_perfcnt0();
  op();
  return read_c0_perfcnt0() - t0;
}

// Whether every node of the scan is a data node and they reach the LEB's end.
bool all_data_nodes(const ubifs_info *c, ubifs_scan_leb *sleb) {
  if (sleb->nodes_cnt == 0 || sleb->endpt < c->leb_size - UBIFS_MAX_DATA_NODE_SZ)
    return false;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) if (snod->type != UBIFS_DATA_NODE) return false;
  return true;
}

}  // namespace

ZAVIK_SELFTEST(ubifs_ondisk, selftest_stage::late) {
  ubi_volume_desc *desc = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);
  SELFTEST_CHECK(!IS_ERR(desc));
  if (IS_ERR(desc))
    return -1;
  auto *c = static_cast<ubifs_info *>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  SELFTEST_CHECK(c != nullptr);
  if (!c) {
    ubi_close_volume(desc);
    return -1;
  }
  c->ubi = desc;
  ubi_get_volume_info(desc, &c->vi);
  ubi_get_device_info(c->vi.ubi_num, &c->di);
  c->leb_size = c->vi.usable_leb_size;
  c->leb_cnt = c->vi.size;
  c->leb_start = c->di.leb_start;
  c->min_io_size = c->di.min_io_size;
  c->max_write_size = c->di.max_write_size;
  c->ro_mount = 1;
  c->mounting = 1;
  ubifs_init_constants(c);
  c->sbuf = vmalloc(c->leb_size);
  SELFTEST_CHECK(c->sbuf != nullptr);

  int err = ubifs_read_superblock(c);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err)
    err = ubifs_calc_lpt_geom(c);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err)
    err = ubifs_read_master(c);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err)
    err = ubifs_lpt_init(c, 1, 0);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err) {
    SELFTEST_CHECK_EQ(c->default_compr, UBIFS_COMPR_ZLIB);
    SELFTEST_CHECK_EQ(c->min_io_size, 2048);
    SELFTEST_CHECK_EQ(c->leb_size, 126976);
    SELFTEST_CHECK(c->highest_inum >= 3);
    pr_info("ubifs selftest: %d LEBs, main area from LEB %d, master at offset %d, ltab at %d:%d\n", c->leb_cnt,
            c->main_first, c->mst_offs, c->ltab_lnum, c->ltab_offs);

    // The first main-area LEB filled with data nodes.
    int found = -1;
    for (int lnum = c->main_first; lnum < c->leb_cnt && found < 0; lnum++) {
      ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
      if (IS_ERR(sleb))
        continue;
      if (all_data_nodes(c, sleb))
        found = lnum;
      ubifs_scan_destroy(sleb);
    }
    SELFTEST_CHECK(found >= 0);
    if (found >= 0) {
      ubifs_scan_leb *sleb = nullptr;
      u32 n = count([&] { sleb = ubifs_scan(c, found, 0, c->sbuf, 0); });
      SELFTEST_CHECK(!IS_ERR(sleb));
      if (!IS_ERR(sleb))
        ubifs_scan_destroy(sleb);
      pr_info("ubifs bench: scan of a %d-byte LEB of data nodes %u instructions\n", c->leb_size, n);
    }
  }
  ubifs_lpt_free(c, 0);
  kfree(c->mst_node);
  vfree(c->sbuf);
  kfree(c);
  ubi_close_volume(desc);
  return err ? -1 : 0;
}

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

namespace {

constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_REMOUNT = 0x20;

// A mount let go of from this kernel thread is released by a work item
// shortly after: wait until no volume is held any more.
void settle() {
  for (int vol = 0; vol < 4; vol++)
    for (int i = 0; i < 200; i++) {
      ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
      if (!IS_ERR(d)) {
        ubi_close_volume(d);
        break;
      }
      msleep(10);
    }
  msleep(20);
}

// A mount without a mount point: 0 when it mounted (and was let go), else
// its error.
long probe(const char *source, int flags, const char *opts = nullptr) {
  file_system_type *type = get_fs_type("ubifs");
  if (!type)
    return -ENODEV;
  char data[64] = "";
  if (opts)
    (void)strscpy(data, opts, sizeof(data));
  vfsmount *m = vfs_kern_mount(type, flags, source, opts ? data : nullptr);
  put_filesystem(type);
  if (IS_ERR(m))
    return PTR_ERR(m);
  kern_unmount(m);
  settle();
  return 0;
}

long mount_at(const char *source, const char *dir, unsigned long flags) {
  (void)sys_mkdir("/ut", 0755);
  (void)sys_mkdir(dir, 0755);
  return sys_mount(const_cast<char *>(source), const_cast<char *>(dir), const_cast<char *>("ubifs"), flags, nullptr);
}

long umount(const char *dir) {
  flush_delayed_fput();
  return sys_umount(const_cast<char *>(dir), 0);
}

ubifs_info *info_of(const char *dir) {
  path p;
  if (kern_path(dir, WALK_FOLLOW, &p))
    return nullptr;
  auto *c = static_cast<ubifs_info *>(p.dentry->d_sb->s_fs_info);
  path_put(&p);
  return c;
}

// The main area's records add up to the property totals.
bool lprops_agree(ubifs_info *c) {
  s64 free = 0, dirty = 0;
  int empty = 0, idx = 0;
  for (int l = c->main_first; l < c->leb_cnt; l++) {
    ubifs_lprops lp;
    if (ubifs_read_one_lp(c, l, &lp) || lp.free + lp.dirty > c->leb_size)
      return false;
    free += lp.free;
    dirty += lp.dirty;
    empty += lp.free == c->leb_size;
    idx += !!(lp.flags & LPROPS_INDEX);
  }
  return free == c->lst.total_free && dirty == c->lst.total_dirty && empty == c->lst.empty_lebs &&
         idx == c->lst.idx_lebs;
}

// Every leaf node of the volume's main area, looked up under its key.
int find_every_node(ubifs_info *c, int *checked) {
  void *buf = vmalloc(c->leb_size);
  u8 *node = static_cast<u8 *>(kmalloc(UBIFS_MAX_NODE_SZ, GFP_KERNEL));
  int bad = 0;
  *checked = 0;
  for (int lnum = c->main_first; buf && node && lnum < c->leb_cnt; lnum++) {
    ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 1);
    if (IS_ERR(sleb))
      continue;
    ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      int err;
      if (snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE) {
        const u8 *d = static_cast<const u8 *>(snod->node);
        ubifs_nm nm{reinterpret_cast<const char *>(d + ubifs_off::dent_name), get_le16(d, ubifs_off::dent_nlen)};
        err = ubifs_tnc_lookup_nm(c, &snod->key, node, &nm);
      } else if (snod->type <= UBIFS_DATA_NODE) {
        int l = -1, o = -1;
        err = ubifs_tnc_locate(c, &snod->key, node, &l, &o);
        if (!err && (l != lnum || o != snod->offs))
          err = -ESTALE;
      } else {
        continue;
      }
      if (err) {
        char k[48];
        selftest_fail("node %s at %d:%d: %d", dbg_snprintf_key(c, &snod->key, k, sizeof k), lnum, snod->offs, err);
        bad++;
      }
      ++*checked;
    }
    ubifs_scan_destroy(sleb);
  }
  kfree(node);
  vfree(buf);
  return bad;
}

}  // namespace

// Mounting the volumes of the qvfen-c NAND: the source forms, one shared
// mount per volume, the refusals, every node found under its key, the
// options shown, a mount failing at its last stage undoing the others, a
// mount after a stop while mounted read-write, and the instruction counts of
// a cached lookup and of a mount.
ZAVIK_SELFTEST(ubifs_mount, selftest_stage::late) {
  struct {
    const char *source;
    int flags;
    long want;
  } sources[] = {
      {"ubi0_0", MS_RDONLY, 0},       {"ubi0:rootfs", MS_RDONLY, 0}, {"ubi:rootfs", MS_RDONLY, 0},
      {"ubi!rootfs", MS_RDONLY, 0},   {"ubi0", MS_RDONLY, 0},
      {"ubi0x", MS_RDONLY, -EINVAL},  {"ubi:", MS_RDONLY, -EINVAL},  {"", MS_RDONLY, -EINVAL},
      {"ubi1", MS_RDONLY, -EROFS},    {"ubi0:small", MS_RDONLY, -EINVAL},
      {"ubi0:lzo", MS_RDONLY, -ENOTSUPP},
  };
  for (auto &t : sources) {
    long err = probe(t.source, t.flags);
    if (err != t.want)
      selftest_fail("source \"%s\": %ld, expected %ld", t.source, err, t.want);
  }

  // Options: unknown ones are refused after their notice.
  SELFTEST_CHECK_EQ(probe("ubi0:rootfs", MS_RDONLY, "foo"), -EINVAL);
  SELFTEST_CHECK_EQ(probe("ubi0:rootfs", MS_RDONLY, "compr=lz4"), -EINVAL);
  SELFTEST_CHECK_EQ(probe("ubi0:rootfs", MS_RDONLY, "bulk_read,chk_data_crc,compr=none,,norm_unmount"), 0);

  // Read-write twice is one mount; read-only beside it is refused.
  SELFTEST_CHECK_EQ(mount_at("ubi0:rootfs", "/ut/a", 0), 0);
  SELFTEST_CHECK_EQ(mount_at("ubi0_0", "/ut/b", 0), 0);
  SELFTEST_CHECK_EQ(mount_at("ubi0:rootfs", "/ut/c", MS_RDONLY), -EBUSY);
  ubifs_info *c = info_of("/ut/a");
  SELFTEST_CHECK(c != nullptr);
  SELFTEST_CHECK(c == info_of("/ut/b"));
  if (c) {
    SELFTEST_CHECK(c->bgt != nullptr);
    int checked = 0;
    SELFTEST_CHECK_EQ(find_every_node(c, &checked), 0);
    pr_info("ubifs selftest: found each of %d nodes under its key\n", checked);
    path p;
    if (!kern_path("/ut/a", WALK_FOLLOW, &p)) {
      inode *root = p.dentry->d_inode;
      SELFTEST_CHECK(S_ISDIR(root->i_mode));
      SELFTEST_CHECK_EQ(root->i_ino, 1u);
      SELFTEST_CHECK(root->i_nlink >= 2);
      path_put(&p);
    }
    // A cached descent: the znodes on the way are in memory now.
    ubifs_key key;
    ino_key_init(&key, UBIFS_ROOT_INO);
    ubifs_znode *zn;
    int n;
    u32 insns = count([&] {
      mutex_lock(&c->tnc_mutex);
      (void)ubifs_lookup_level0(c, &key, &zn, &n);
      mutex_unlock(&c->tnc_mutex);
    });
    pr_info("ubifs bench: TNC lookup with cached znodes %u instructions (budget 1000)\n", insns);
  }
  // A commit of a dirtied index root: a new root and master node are
  // written, every node is still found, the properties add up.
  u64 committed = 0;
  if (c) {
    const u64 cmt_no = c->cmt_no;
    const int lnum = c->zroot.lnum, offs = c->zroot.offs;
    ubifs_znode *root = c->zroot.znode;
    SELFTEST_CHECK(root != nullptr);
    if (root)
      SELFTEST_CHECK_EQ(ubifs_dirty_idx_node(c, &root->zbranch[0].key, root->level, lnum, offs), 0);
    SELFTEST_CHECK(c->dirty_zn_cnt > 0);
    SELFTEST_CHECK_EQ(ubifs_run_commit(c), 0);
    SELFTEST_CHECK_EQ(c->cmt_no, cmt_no + 1);
    SELFTEST_CHECK_EQ(c->cmt_state, COMMIT_RESTING);
    SELFTEST_CHECK(c->zroot.lnum != lnum || c->zroot.offs != offs);
    SELFTEST_CHECK_EQ(c->dirty_zn_cnt, 0);
    int checked = 0;
    SELFTEST_CHECK_EQ(find_every_node(c, &checked), 0);
    SELFTEST_CHECK(lprops_agree(c));
    committed = c->cmt_no;
    pr_info("ubifs selftest: commit %llu wrote a new index root\n", static_cast<unsigned long long>(committed));
  }
  // The options the mount table shows.
  if (c) {
    char text[128] = "";
    seq_file m{};
    m.buf = text;
    m.size = sizeof text - 1;
    SELFTEST_CHECK_EQ(c->vfs_sb->s_op->show_options(&m, c->vfs_sb->s_root), 0);
    text[m.count] = 0;
    if (strcmp(text, ",ubi=0,vol=0"))
      selftest_fail("options shown: \"%s\"", text);
  }
  SELFTEST_CHECK_EQ(umount("/ut/b"), 0);
  // Read-only and back: the master node says clean, then mounted again.
  SELFTEST_CHECK_EQ(sys_mount(nullptr, const_cast<char *>("/ut/a"), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  if (c) {
    SELFTEST_CHECK(c->ro_mount && !c->bgt);
    SELFTEST_CHECK(!(get_le32(c->mst_node, ubifs_off::mst_flags) & UBIFS_MST_DIRTY));
  }
  SELFTEST_CHECK_EQ(sys_mount(nullptr, const_cast<char *>("/ut/a"), nullptr, MS_REMOUNT, nullptr), 0);
  if (c) {
    SELFTEST_CHECK(!c->ro_mount && c->bgt);
    SELFTEST_CHECK(get_le32(c->mst_node, ubifs_off::mst_flags) & UBIFS_MST_DIRTY);
  }
  SELFTEST_CHECK_EQ(umount("/ut/a"), 0);
  settle();

  // The empty volume: refused read-only, formatted read-write.
  SELFTEST_CHECK_EQ(probe("ubi0:empty", 0), 0);
  SELFTEST_CHECK_EQ(probe("ubi0:empty", MS_RDONLY), 0);

  // A mount failing at its last stage (its debugfs directory's name is
  // taken, which debugfs reports as no service) undoes every earlier one, read-write (with the background thread
  // started) and read-only: repeated, it loses no pages, and the volume
  // mounts once the name is free again.
  {
    dentry *root = debugfs_lookup("ubifs", nullptr);
    dentry *taken = debugfs_create_dir("ubi0_1", root);
    SELFTEST_CHECK(!IS_ERR_OR_NULL(taken));
    unsigned long before = 0;
    for (int i = 0; i < 5; i++) {
      if (i == 1) {
        drain_local_pages(nullptr);
        before = nr_free_pages();
      }
      SELFTEST_CHECK_EQ(probe("ubi0:empty", i & 1 ? MS_RDONLY : 0), -ENODEV);
    }
    drain_local_pages(nullptr);
    const unsigned long after = nr_free_pages();
    if (before >= after + 16)
      selftest_fail("4 failed mounts kept %lu pages", before - after);
    debugfs_remove(taken);
    dput(root);
    SELFTEST_CHECK_EQ(probe("ubi0:empty", 0), 0);
  }

  // Stopped while mounted read-write: the master node still says mounted.
  SELFTEST_CHECK_EQ(mount_at("ubi0:rootfs", "/ut/a", 0), 0);
  c = info_of("/ut/a");
  // The next mount reads the committed index and properties back.
  if (c) {
    SELFTEST_CHECK_EQ(c->cmt_no, committed);
    int checked = 0;
    SELFTEST_CHECK_EQ(find_every_node(c, &checked), 0);
    SELFTEST_CHECK(lprops_agree(c));
  }
  if (c)
    c->ro_error = 1;  // as if the board stopped: the unmount writes nothing
  SELFTEST_CHECK_EQ(umount("/ut/a"), 0);
  settle();
  SELFTEST_CHECK_EQ(mount_at("ubi0:rootfs", "/ut/a", MS_RDONLY), 0);
  c = info_of("/ut/a");
  SELFTEST_CHECK(c && c->need_recovery);
  SELFTEST_CHECK_EQ(umount("/ut/a"), 0);
  settle();

  file_system_type *type = get_fs_type("ubifs");
  u32 insns = 0;
  int lebs = 0;
  if (type) {
    vfsmount *m = nullptr;
    insns = count([&] { m = vfs_kern_mount(type, MS_RDONLY, "ubi0:rootfs", nullptr); });
    SELFTEST_CHECK(!IS_ERR(m));
    if (!IS_ERR(m)) {
      lebs = static_cast<ubifs_info *>(m->mnt_sb->s_fs_info)->leb_cnt;
      kern_unmount(m);
    }
    put_filesystem(type);
  }
  pr_info("ubifs bench: mount of a %d-LEB volume %u instructions\n", lebs, insns);
  return 0;
}

// The last inode numbers: with the highest at 0xFFFFFEFE a new file takes
// 0xFFFFFEFF and the next creation fails with EINVAL; the master node the
// unmount writes stays valid, so the volume mounts again with the file.
ZAVIK_SELFTEST(ubifs_inum_top, selftest_stage::late) {
  {
    SELFTEST_CHECK_EQ(mount_at("ubi0:rootfs", "/ut/top", 0), 0);
    scope_exit unmount([] {
      (void)umount("/ut/top");
      settle();
    });
    ubifs_info *c = info_of("/ut/top");
    SELFTEST_CHECK(c != nullptr);
    c->highest_inum = INUM_WATERMARK - 2;
    file *f = filp_open("/ut/top/inum-last", O_WRONLY | O_CREAT, 0644);
    SELFTEST_CHECK(!IS_ERR(f));
    const unsigned long ino = f->f_inode->i_ino;
    filp_close(f, nullptr);
    SELFTEST_CHECK_EQ(ino, static_cast<unsigned long>(INUM_WATERMARK - 1));
    f = filp_open("/ut/top/inum-past", O_WRONLY | O_CREAT, 0644);
    const long err = IS_ERR(f) ? PTR_ERR(f) : 0;
    if (!IS_ERR(f))
      filp_close(f, nullptr);
    SELFTEST_CHECK_EQ(err, -EINVAL);
  }
  SELFTEST_CHECK_EQ(mount_at("ubi0:rootfs", "/ut/top", MS_RDONLY), 0);
  scope_exit unmount([] {
    (void)umount("/ut/top");
    settle();
  });
  ubifs_info *c = info_of("/ut/top");
  SELFTEST_CHECK(c != nullptr);
  SELFTEST_CHECK_EQ(c->highest_inum, INUM_WATERMARK - 1);
  path p;
  SELFTEST_CHECK_EQ(kern_path("/ut/top/inum-last", 0, &p), 0);
  const unsigned long ino = p.dentry->d_inode->i_ino;
  path_put(&p);
  SELFTEST_CHECK_EQ(ino, static_cast<unsigned long>(INUM_WATERMARK - 1));
  return 0;
}

}  // namespace zavik
