// Self-tests of the "jffs2" file system on flash devices in memory (NOR-like
// with clean markers in band, NAND-like with a page buffer and clean
// markers out of band). The images come from the host's mkfs.jffs2 and
// sumtool in an external initial file system (under /jffs2, with a manifest
// of the tree; see tests/boot/make_jffs2_images.py).
#include <asm/cp0.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/crc32.h>
#include <zavik/timer.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/exportfs.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/mtd/mtd.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/vmalloc.h>
#include <zavik/xattr.h>

#include "../../fs/jffs2/nodelist.h"
#include "fs_manifest.h"
#include "jffs2_dirent.h"

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);
ZAVIK_ASM_LINKAGE long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                                     unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_getdents64(unsigned int fd, void __user *dirent, unsigned int count);
ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence);
ZAVIK_ASM_LINKAGE long sys_truncate(const char __user *path, long length);

namespace {

constexpr unsigned long MS_RDONLY = 0x1;
constexpr u32 STATX_BASIC_STATS = 0x7ff;

// A flash device in memory: erased bytes are 0xFF and programming only
// clears bits, as on the real parts; the spare area reads erased.
struct ram_flash {
  mtd_info mtd;
  u8 *data;
  u8 *oob;  // the spare bytes of each block's first page (NAND-like)
  int erases;
  int programs;  // writes and erases so far
  int cut_at;    // the operation the power is cut in (0: never)
  u32 watch_lo, watch_hi;  // reads of bytes in [watch_lo, watch_hi) are counted
  int watched_reads;
};

// True when operation number ++programs finds the power gone.
bool power_gone(ram_flash *r) {
  r->programs++;
  return r->cut_at && r->programs >= r->cut_at;
}

ram_flash *ram_of(mtd_info *mtd) { return container_of(mtd, ram_flash, mtd); }

int ram_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  ram_flash *r = ram_of(mtd);
  if (from < r->watch_hi && from + static_cast<s64>(len) > r->watch_lo)
    r->watched_reads++;
  memcpy(buf, r->data + from, len);
  *retlen = len;
  return 0;
}

int ram_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  ram_flash *r = ram_of(mtd);
  u8 *d = r->data + to;
  if (power_gone(r)) {
    // The operation the power is cut in programs its first half.
    if (r->programs == r->cut_at)
      for (size_t i = 0; i < len / 2; i++)
        d[i] &= buf[i];
    *retlen = 0;
    return -EIO;
  }
  for (size_t i = 0; i < len; i++)
    d[i] &= buf[i];
  *retlen = len;
  return 0;
}

int ram_erase(mtd_info *mtd, erase_info *e) {
  ram_flash *r = ram_of(mtd);
  if (power_gone(r)) {
    // Half erased: the block's first half only.
    if (r->programs == r->cut_at)
      memset(r->data + e->addr, 0xff, e->len / 2);
    e->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
    return -EIO;
  }
  r->erases++;
  memset(r->data + e->addr, 0xff, e->len);
  memset(r->oob + static_cast<u32>(e->addr) / mtd->erasesize * mtd->oobsize, 0xff, mtd->oobsize);
  e->state = MTD_ERASE_DONE;
  mtd_erase_callback(e);
  return 0;
}

// Spare bytes are kept for the first page of each block, the only ones the
// file system uses; the rest read erased.
int ram_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  ram_flash *r = ram_of(mtd);
  if (ops->datbuf)
    return -EINVAL;
  // A read past one page's spare bytes goes on into the next pages'.
  const bool first = !(static_cast<u32>(from) % mtd->erasesize);
  for (size_t i = 0; i < ops->ooblen; i++)
    ops->oobbuf[i] = first && i < mtd->oobsize ? r->oob[static_cast<u32>(from) / mtd->erasesize * mtd->oobsize + i] : 0xff;
  ops->oobretlen = ops->ooblen;
  return 0;
}

int ram_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  ram_flash *r = ram_of(mtd);
  if (ops->datbuf || ops->ooblen > mtd->oobsize || (static_cast<u32>(to) % mtd->erasesize))
    return -EINVAL;
  if (power_gone(r))
    return -EIO;
  for (size_t i = 0; i < ops->ooblen; i++)
    r->oob[static_cast<u32>(to) / mtd->erasesize * mtd->oobsize + i] &= ops->oobbuf[i];
  ops->oobretlen = ops->ooblen;
  return 0;
}

int ram_block_isbad(mtd_info *, s64) { return 0; }

enum class flash_kind { nor, nand };

// A device named name of size bytes (at least the image) holding img.
ram_flash *ram_flash_add(const char *name, flash_kind kind, u32 erasesize, u32 size, const u8 *img, size_t len) {
  auto *r = static_cast<ram_flash *>(kzalloc(sizeof(ram_flash), GFP_KERNEL));
  if (!r)
    return nullptr;
  r->data = static_cast<u8 *>(vmalloc(size));
  if (!r->data) {
    kfree(r);
    return nullptr;
  }
  memset(r->data, 0xff, size);
  memcpy(r->data, img, len < size ? len : size);
  r->oob = static_cast<u8 *>(vmalloc(size / erasesize * 64));
  if (!r->oob) {
    vfree(r->data);
    kfree(r);
    return nullptr;
  }
  memset(r->oob, 0xff, size / erasesize * 64);
  r->mtd.flags = MTD_WRITEABLE;
  r->mtd.size = size;
  r->mtd.erasesize = erasesize;
  r->mtd.name = name;
  r->mtd._read = ram_read;
  r->mtd._write = ram_write;
  r->mtd._erase = ram_erase;
  if (kind == flash_kind::nor) {
    r->mtd.type = MTD_NORFLASH;
    r->mtd.flags |= MTD_BIT_WRITEABLE;
    r->mtd.writesize = 1;
  } else {
    r->mtd.type = MTD_NANDFLASH;
    r->mtd.writesize = 2048;
    r->mtd.oobsize = 64;
    r->mtd.oobavail = 38;
    r->mtd._read_oob = ram_read_oob;
    r->mtd._write_oob = ram_write_oob;
    r->mtd._block_isbad = ram_block_isbad;
  }
  if (add_mtd_device(&r->mtd)) {
    vfree(r->oob);
    vfree(r->data);
    kfree(r);
    return nullptr;
  }
  return r;
}

void ram_flash_remove(ram_flash *r) {
  // A mount let go of from this kernel thread is released by a work item
  // shortly after: wait for it to drop the device.
  for (int i = 0; i < 100 && r->mtd.usecount; i++)
    msleep(10);
  if (r->mtd.dev.type)
    (void)del_mtd_device(&r->mtd);
  vfree(r->oob);
  vfree(r->data);
  kfree(r);
}

struct image {
  const char *file;
  flash_kind kind;
  u32 erasesize;
};

constexpr image TREE_IMAGES[] = {
    {"e64", flash_kind::nor, 65536},
    {"e64s", flash_kind::nor, 65536},
    {"e128n", flash_kind::nand, 131072},
    {"e128ns", flash_kind::nand, 131072},
};

// The image /jffs2/FILE.img on a new device of at least min_blocks blocks.
ram_flash *flash_with(const char *name, const image &im, u32 min_blocks) {
  char file[64];
  snprintf(file, sizeof(file), "/jffs2/%s.img", im.file);
  size_t len;
  u8 *img = load(file, &len);
  if (!img)
    return nullptr;
  u32 size = static_cast<u32>((len + im.erasesize - 1) / im.erasesize * im.erasesize);
  if (size < min_blocks * im.erasesize)
    size = min_blocks * im.erasesize;
  ram_flash *r = ram_flash_add(name, im.kind, im.erasesize, size, img, len);
  vfree(img);
  return r;
}

long mount_at(const char *mtdname, const char *dir, unsigned long flags, const char *opts = nullptr) {
  char dev[64];
  snprintf(dev, sizeof(dev), "mtd:%s", mtdname);
  (void)sys_mkdir("/jt", 0755);
  (void)sys_mkdir(dir, 0755);
  return sys_mount(dev, const_cast<char *>(dir), const_cast<char *>("jffs2"), flags,
                   const_cast<char *>(opts));
}

long umount(const char *dir) {
  flush_delayed_fput();
  return sys_umount(const_cast<char *>(dir), 0);
}

// A probing mount without a mount point: 0 when it mounted, else its error.
long probe(const char *mtdname, int flags, const char *opts = nullptr) {
  char dev[64];
  snprintf(dev, sizeof(dev), "mtd:%s", mtdname);
  file_system_type *type = get_fs_type("jffs2");
  if (!type)
    return -ENODEV;
  char data[64] = "";
  if (opts)
    (void)strscpy(data, opts, sizeof(data));
  vfsmount *m = vfs_kern_mount(type, flags, dev, opts ? data : nullptr);
  put_filesystem(type);
  if (IS_ERR(m))
    return PTR_ERR(m);
  kern_unmount(m);
  return 0;
}

int accept_any(void *, dentry *) { return 1; }

// The file-system record of the mount at dir (held only while it stays
// mounted), or NULL.
jffs2_sb_info *sb_info_at(const char *dir) {
  path pa;
  if (kern_path(dir, 0, &pa))
    return nullptr;
  jffs2_sb_info *c = JFFS2_SB_INFO(pa.dentry->d_sb);
  path_put(&pa);
  return c;
}

// Waits (up to 5 s) until the collector of the mount at dir has nothing
// left to do: pending erases done, every inode checked. Tests that count
// flash operations start from there.
bool settle(const char *dir) {
  jffs2_sb_info *c = sb_info_at(dir);
  if (!c)
    return false;
  // Idle for longer than the thread's rest between passes, so that no
  // pass decided on earlier is still to come.
  int idle = 0;
  for (int i = 0; i < 500; i++) {
    idle = jffs2_thread_should_wake(c) ? 0 : idle + 1;
    if (idle >= 15)
      return true;
    msleep(10);
  }
  pr_info("jffs2 settle: unchecked 0x%x, erase pending %d, complete %d, free %u, very dirty %d, gc task %p\n",
          c->unchecked_size, !list_empty(&c->erase_pending_list), !list_empty(&c->erase_complete_list),
          c->nr_free_blocks, !list_empty(&c->very_dirty_list), static_cast<void *>(c->gc_task));
  return false;
}

}  // namespace

// Every image of the tree, with and without summaries, on both kinds of
// flash: each object as the manifest lists it (modes, owners, link counts,
// holes, hard and symbolic links, devices, contents), the name limit and
// statfs.
ZAVIK_SELFTEST(jffs2_tree, selftest_stage::late) {
  size_t msize;
  u8 *manifest = load("/jffs2/tree.manifest", &msize);
  SELFTEST_CHECK(manifest);
  scope_exit free_manifest([&] { vfree(manifest); });
  for (const image &im : TREE_IMAGES) {
    ram_flash *r = flash_with("jt-tree", im, 8);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    const long err = mount_at("jt-tree", "/jt/tree", MS_RDONLY);
    if (err) {
      selftest_fail("mount %s: %ld", im.file, err);
      return 1;
    }
    scope_exit unmount([&] { (void)umount("/jt/tree"); });
    if (check_manifest("/jt/tree", reinterpret_cast<const char *>(manifest), msize, false)) {
      selftest_fail("image %s differs from its tree", im.file);
      return 1;
    }
    char p[512];
    const int dl = snprintf(p, sizeof(p), "/jt/tree/");
    memset(p + dl, 'n', 255);
    p[dl + 255] = '\0';
    stat_info st;
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -ENAMETOOLONG);
    p[dl + 254] = '\0';
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -ENOENT);

    path root;
    SELFTEST_CHECK_EQ(kern_path("/jt/tree", 0, &root), 0);
    statfs_info sf;
    const int sferr = vfs_statfs(&root, &sf);
    path_put(&root);
    SELFTEST_CHECK_EQ(sferr, 0);
    SELFTEST_CHECK_EQ(sf.f_type, 0x72B6);
    SELFTEST_CHECK_EQ(sf.f_namelen, 254);
    SELFTEST_CHECK_EQ(sf.f_bsize, 4096);
    SELFTEST_CHECK_EQ(sf.f_blocks, r->mtd.size / 4096);
    // A file handle decodes to its file, a directory's parent handle to it.
    path fp;
    SELFTEST_CHECK_EQ(kern_path("/jt/tree/sub/deeper/file", 0, &fp), 0);
    u32 fh[8];
    int fhlen = 8;
    const int fhtype = exportfs_encode_fh(fp.dentry, fh, &fhlen, 1);
    dentry *dd = exportfs_decode_fh(fp.mnt, reinterpret_cast<fid *>(fh), fhlen, fhtype, accept_any, nullptr);
    const bool same = !IS_ERR(dd) && dd->d_inode == fp.dentry->d_inode;
    if (!IS_ERR(dd))
      dput(dd);
    path_put(&fp);
    SELFTEST_CHECK(same);
    // Nothing is erased or written by a read-only mount.
    SELFTEST_CHECK_EQ(r->erases, 0);
  }
  return 0;
}

// Mount refusals: a little-endian image, unknown options, a reserve larger
// than the device, and a partition of fewer than five blocks.
ZAVIK_SELFTEST(jffs2_refusals, selftest_stage::late) {
  ram_flash *r = flash_with("jt-le", {"le", flash_kind::nor, 65536}, 8);
  SELFTEST_CHECK(r);
  SELFTEST_CHECK_EQ(probe("jt-le", MS_RDONLY), -EIO);
  ram_flash_remove(r);

  // 512 KiB: a reserve of 512 KiB is the most it takes.
  r = flash_with("jt-opts", {"e64", flash_kind::nor, 65536}, 8);
  SELFTEST_CHECK(r);
  SELFTEST_CHECK_EQ(probe("jt-opts", MS_RDONLY, "compr=zlib"), -EINVAL);
  SELFTEST_CHECK_EQ(probe("jt-opts", MS_RDONLY, "rp_size=1024"), -EINVAL);
  SELFTEST_CHECK_EQ(probe("jt-opts", MS_RDONLY, "rp_size=many"), -EINVAL);
  SELFTEST_CHECK_EQ(probe("jt-opts", MS_RDONLY, "nosuch"), -EINVAL);
  SELFTEST_CHECK_EQ(probe("jt-opts", MS_RDONLY, "rp_size=512,compr=none"), 0);
  SELFTEST_CHECK_EQ(probe("jt-opts", MS_RDONLY, ",,"), 0);
  ram_flash_remove(r);

  // Four and a half blocks are four.
  static u8 blank[1];
  r = ram_flash_add("jt-small", flash_kind::nor, 65536, 4 * 65536 + 32768, blank, 0);
  SELFTEST_CHECK(r);
  SELFTEST_CHECK_EQ(probe("jt-small", MS_RDONLY), -EINVAL);
  ram_flash_remove(r);
  return 0;
}

// The end-of-filesystem marker at the start of the first block: every
// block is erased during the mount (each gets its clean marker) and the
// root is empty.
ZAVIK_SELFTEST(jffs2_end_marker, selftest_stage::late) {
  static const u8 marker[4] = {0xde, 0xad, 0xc0, 0xde};
  ram_flash *r = ram_flash_add("jt-end", flash_kind::nor, 65536, 8 * 65536, marker, sizeof(marker));
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-end", "/jt/end", MS_RDONLY), 0);
  scope_exit unmount([&] { (void)umount("/jt/end"); });
  SELFTEST_CHECK_EQ(r->erases, 8);
  for (u32 b = 0; b < 8; b++) {
    const u8 *blk = r->data + b * 65536;
    // 0x1985 0x2003, totlen 12, then erased bytes.
    SELFTEST_CHECK(blk[0] == 0x19 && blk[1] == 0x85 && blk[2] == 0x20 && blk[3] == 0x03);
    SELFTEST_CHECK(blk[7] == 12 && blk[12] == 0xff && blk[65535] == 0xff);
  }
  name_counter c;
  SELFTEST_CHECK_EQ(list_dir("/jt/end", &c), 0);
  SELFTEST_CHECK_EQ(c.entries, 0);
  SELFTEST_CHECK_EQ(c.dots, 2);
  return 0;
}

namespace {

// The flash offset of the first data node of inode ino in the block at
// blk (a raw walk over the nodes), or 0.
u32 find_data_node(const u8 *data, u32 blk, u32 erasesize, u32 ino) {
  for (u32 o = blk; o + 68 <= blk + erasesize;) {
    const u16 magic = static_cast<u16>(data[o] << 8 | data[o + 1]);
    if (magic != 0x1985) {
      o += 4;
      continue;
    }
    const u16 type = static_cast<u16>(data[o + 2] << 8 | data[o + 3]);
    u32 totlen, nino;
    memcpy(&totlen, data + o + 4, 4);
    memcpy(&nino, data + o + 12, 4);
    if (type == 0xe002 && nino == ino)
      return o;
    o += (totlen + 3) & ~3u;
  }
  return 0;
}

}  // namespace

// Damage: a data node whose payload fails its CRC reads as an I/O error
// for its page only; a summary whose entry claims a node overlapping the
// one before it is dropped and its block scanned in full.
ZAVIK_SELFTEST(jffs2_damage, selftest_stage::late) {
  size_t msize;
  u8 *manifest = load("/jffs2/tree.manifest", &msize);
  SELFTEST_CHECK(manifest);
  scope_exit free_manifest([&] { vfree(manifest); });
  {
    ram_flash *r = flash_with("jt-dmg", {"e64", flash_kind::nor, 65536}, 8);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    // Inode 2 is "big" (the first name in the root): flip a payload bit of
    // its first node.
    const u32 node = find_data_node(r->data, 0, 65536, 2);
    SELFTEST_CHECK(node);
    r->data[node + 68 + 10] ^= 0x01;
    SELFTEST_CHECK_EQ(mount_at("jt-dmg", "/jt/dmg", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/dmg"); });
    // The node is dropped when the inode is read: its range reads as a hole
    // while the rest of the file stays.
    file *f = filp_open("/jt/dmg/big", O_RDONLY, 0);
    SELFTEST_CHECK(!IS_ERR(f));
    static u8 page[8192];
    loff_t pos = 0;
    const ssize_t got = kernel_read(f, page, sizeof(page), &pos);
    filp_close(f, nullptr);
    SELFTEST_CHECK_EQ(got, static_cast<ssize_t>(sizeof(page)));
    for (u32 i = 0; i < 4096; i++)
      SELFTEST_CHECK_EQ(page[i], 0);
    bool data = false;
    for (u32 i = 4096; i < 8192; i++)
      data |= page[i] != 0;
    SELFTEST_CHECK(data);
    u32 crc;
    SELFTEST_CHECK(file_crc("/jt/dmg/hello", 4096, 13, &crc));
  }
  {
    ram_flash *r = flash_with("jt-sum", {"e64s", flash_kind::nor, 65536}, 8);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    // The first block's summary: its marker gives the node's offset.
    u8 *blk = r->data;
    u32 sum_ofs;
    memcpy(&sum_ofs, blk + 65536 - 8, 4);
    SELFTEST_CHECK(sum_ofs < 65536);
    u8 *sum = blk + sum_ofs;
    u32 num;
    memcpy(&num, sum + 12, 4);
    SELFTEST_CHECK(num >= 2);
    // Move the second entry's node back onto the first one, and seal the
    // summary again so that only the entries are wrong.
    u8 *e = sum + 32;
    const u16 t0 = static_cast<u16>(e[0] << 8 | e[1]);
    const u32 size0 = t0 == 0xe001 ? 24u + e[22] : 18u;
    u8 *e1 = e + size0;
    const u16 t1 = static_cast<u16>(e1[0] << 8 | e1[1]);
    const u32 off_at = t1 == 0xe001 ? 6 : 10;
    u32 o1;
    memcpy(&o1, e1 + off_at, 4);
    o1 -= 8;
    memcpy(e1 + off_at, &o1, 4);
    const u32 sumsize = 65536 - sum_ofs;
    const u32 crc = crc32_le(0, sum + 32, sumsize - 32);
    memcpy(sum + 24, &crc, 4);
    SELFTEST_CHECK_EQ(mount_at("jt-sum", "/jt/sum", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/sum"); });
    SELFTEST_CHECK_EQ(check_manifest("/jt/sum", reinterpret_cast<const char *>(manifest), msize, false), 0);
  }
  return 0;
}

// Instructions per erase block of mounting a 4 MiB partition, scanned node
// by node and built from summaries.
ZAVIK_SELFTEST(jffs2_bench, selftest_stage::late) {
  auto count = [](auto &&op) {
    write_c0_perfctl0((1u << 5) | 0xf);
    const u32 t0 = read_c0_perfcnt0();
    op();
    return read_c0_perfcnt0() - t0;
  };
  static const char *const files[] = {"bench", "benchs"};
  for (const char *file : files) {
    ram_flash *r = flash_with("jt-bench", {file, flash_kind::nor, 65536}, 64);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    long err = 0;
    const u32 insns = count([&] { err = probe("jt-bench", MS_RDONLY); });
    SELFTEST_CHECK_EQ(err, 0);
    pr_info("jffs2 bench: mount of a 4 MiB image %u instructions per erase block (%s)\n", insns / 64,
            file[5] ? "with summary" : "full scan");
  }
  return 0;
}

namespace {

// Writes len bytes of data at pos of path (created when missing), then
// syncs the file; 0 or the first error.
long write_at(const char *path, const u8 *data, size_t len, loff_t pos) {
  file *f = filp_open(path, O_WRONLY | O_CREAT, 0644);
  if (IS_ERR(f))
    return PTR_ERR(f);
  const ssize_t put = kernel_write(f, data, len, &pos);
  const int sync = vfs_fsync(f, 0);
  filp_close(f, nullptr);
  if (put < 0)
    return put;
  if (static_cast<size_t>(put) != len)
    return -EIO;
  return sync;
}

// Reads up to room bytes of path from pos; the count or an error.
ssize_t read_at(const char *path, u8 *buf, size_t room, loff_t pos) {
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f))
    return PTR_ERR(f);
  const ssize_t got = kernel_read(f, buf, room, &pos);
  filp_close(f, nullptr);
  return got;
}

struct data_node {
  u32 flash_ofs, version, offset, dsize, isize;
};

// The data nodes of inode ino on the whole device (a raw walk), in flash
// order; returns how many were found (at most room).
int data_nodes(const ram_flash *r, u32 ino, data_node *out, int room) {
  int n = 0;
  const u8 *d = r->data;
  for (u32 o = 0; o + 12 <= r->mtd.size;) {
    u16 magic, type;
    u32 totlen;
    memcpy(&magic, d + o, 2);
    memcpy(&type, d + o + 2, 2);
    memcpy(&totlen, d + o + 4, 4);
    if (magic != 0x1985 || totlen < 12 || totlen > r->mtd.erasesize) {
      o += 4;
      continue;
    }
    if (type == 0xe002 && o + 68 <= r->mtd.size) {
      u32 f[12];
      memcpy(f, d + o + 12, sizeof(f));
      if (f[0] == ino && n < room)
        out[n++] = {o, f[1], f[8], f[10], f[4]};
    }
    o += (totlen + 3) & ~3u;
  }
  return n;
}

u32 ino_of(const char *path) {
  stat_info st;
  return vfs_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, &st, STATX_BASIC_STATS) ? 0 : static_cast<u32>(st.ino);
}

u8 wpattern(u32 i) { return static_cast<u8>(i * 7 + (i >> 9)); }

// The changes of the write test, made below dir.
int make_changes(ram_flash *r, const char *dir) {
  static u8 buf[10000];
  char p[128], q[128];
  for (u32 i = 0; i < sizeof(buf); i++)
    buf[i] = wpattern(i);
  // 10000 bytes at 100: no node crosses a page of the file.
  snprintf(p, sizeof(p), "%s/ten-k", dir);
  SELFTEST_CHECK_EQ(write_at(p, buf, sizeof(buf), 100), 0);
  static data_node nodes[32];
  const u32 ino = ino_of(p);
  SELFTEST_CHECK(ino);
  int n = data_nodes(r, ino, nodes, 32);
  u32 covered = 0;
  for (int i = 0; i < n; i++) {
    if (!nodes[i].dsize)
      continue;
    SELFTEST_CHECK_EQ(nodes[i].offset / 4096, (nodes[i].offset + nodes[i].dsize - 1) / 4096);
    covered += nodes[i].dsize;
  }
  SELFTEST_CHECK(covered >= sizeof(buf));
  // 3 bytes at 10 of a 100-byte file: one node for offsets 8 to 12.
  snprintf(p, sizeof(p), "%s/small", dir);
  SELFTEST_CHECK_EQ(write_at(p, buf, 100, 0), 0);
  SELFTEST_CHECK_EQ(write_at(p, reinterpret_cast<const u8 *>("abc"), 3, 10), 0);
  n = data_nodes(r, ino_of(p), nodes, 32);
  SELFTEST_CHECK(n >= 2);
  SELFTEST_CHECK_EQ(nodes[n - 1].offset, 8u);
  SELFTEST_CHECK_EQ(nodes[n - 1].dsize, 5u);
  // Symbolic links: 254 bytes pass, 255 do not.
  static char target[300];
  memset(target, 's', 255);
  target[255] = 0;
  snprintf(p, sizeof(p), "%s/link255", dir);
  SELFTEST_CHECK_EQ(sys_symlink(target, p), -ENAMETOOLONG);
  target[254] = 0;
  snprintf(p, sizeof(p), "%s/link254", dir);
  SELFTEST_CHECK_EQ(sys_symlink(target, p), 0);
  // Directories: a busy one is not removed, an empty one is.
  snprintf(p, sizeof(p), "%s/d1", dir);
  SELFTEST_CHECK_EQ(sys_mkdir(p, 0750), 0);
  snprintf(p, sizeof(p), "%s/d1/inner", dir);
  SELFTEST_CHECK_EQ(write_at(p, buf, 10, 0), 0);
  snprintf(p, sizeof(p), "%s/d1", dir);
  SELFTEST_CHECK_EQ(sys_rmdir(p), -ENOTEMPTY);
  snprintf(p, sizeof(p), "%s/d2", dir);
  SELFTEST_CHECK_EQ(sys_mkdir(p, 0700), 0);
  snprintf(p, sizeof(p), "%s/gone", dir);
  SELFTEST_CHECK_EQ(sys_mkdir(p, 0700), 0);
  SELFTEST_CHECK_EQ(sys_rmdir(p), 0);
  // Exchange a file and a directory; then move a file with a whiteout
  // left behind.
  snprintf(p, sizeof(p), "%s/small", dir);
  snprintf(q, sizeof(q), "%s/d2", dir);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, p, AT_FDCWD, q, RENAME_EXCHANGE), 0);
  snprintf(p, sizeof(p), "%s/ten-k", dir);
  snprintf(q, sizeof(q), "%s/d1/moved", dir);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, p, AT_FDCWD, q, RENAME_WHITEOUT), 0);
  // An attribute on a directory.
  {
    snprintf(p, sizeof(p), "%s/d1", dir);
    path pa;
    SELFTEST_CHECK_EQ(kern_path(p, 0, &pa), 0);
    const int set = vfs_setxattr(pa.dentry, "user.x", "1", 1, 0);
    char v[4] = {};
    const ssize_t get = vfs_getxattr(pa.dentry, "user.x", v, sizeof(v));
    path_put(&pa);
    SELFTEST_CHECK_EQ(set, 0);
    SELFTEST_CHECK_EQ(get, 1);
    SELFTEST_CHECK_EQ(v[0], '1');
  }
  // A hard link and a removed name.
  snprintf(p, sizeof(p), "%s/d1/moved", dir);
  snprintf(q, sizeof(q), "%s/hard", dir);
  SELFTEST_CHECK_EQ(sys_link(p, q), 0);
  snprintf(p, sizeof(p), "%s/hello", dir);
  SELFTEST_CHECK_EQ(sys_unlink(p), 0);
  return 0;
}

// What make_changes left, as seen through the mount at dir.
int check_changes(const char *dir) {
  static u8 buf[10100];
  char p[128];
  stat_info st;
  snprintf(p, sizeof(p), "%s/d1/moved", dir);
  SELFTEST_CHECK_EQ(read_at(p, buf, sizeof(buf), 0), 10100);
  for (u32 i = 0; i < 100; i++)
    SELFTEST_CHECK_EQ(buf[i], 0);
  for (u32 i = 0; i < 10000; i++)
    SELFTEST_CHECK_EQ(buf[100 + i], wpattern(i));
  SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), 0);
  SELFTEST_CHECK_EQ(st.nlink, 2u);
  // The whiteout is a character device 0:0.
  snprintf(p, sizeof(p), "%s/ten-k", dir);
  SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, AT_SYMLINK_NOFOLLOW, &st, STATX_BASIC_STATS), 0);
  SELFTEST_CHECK(S_ISCHR(st.mode));
  SELFTEST_CHECK_EQ(st.rdev, 0u);
  // The exchange: "d2" is the file, "small" the directory.
  snprintf(p, sizeof(p), "%s/d2", dir);
  SELFTEST_CHECK_EQ(read_at(p, buf, 200, 0), 100);
  SELFTEST_CHECK(buf[10] == 'a' && buf[11] == 'b' && buf[12] == 'c' && buf[9] == wpattern(9) && buf[13] == wpattern(13));
  snprintf(p, sizeof(p), "%s/small", dir);
  SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), 0);
  SELFTEST_CHECK(S_ISDIR(st.mode));
  SELFTEST_CHECK_EQ(st.mode & 0777, 0700u);
  snprintf(p, sizeof(p), "%s/link254", dir);
  static char target[300];
  SELFTEST_CHECK_EQ(sys_readlink(p, target, sizeof(target)), 254);
  snprintf(p, sizeof(p), "%s/gone", dir);
  SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -ENOENT);
  snprintf(p, sizeof(p), "%s/hello", dir);
  SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -ENOENT);
  snprintf(p, sizeof(p), "%s/sub/hello-link", dir);
  SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), 0);
  SELFTEST_CHECK_EQ(st.nlink, 1u);
  snprintf(p, sizeof(p), "%s/d1/inner", dir);
  SELFTEST_CHECK_EQ(read_at(p, buf, 100, 0), 10);
  return 0;
}

}  // namespace

// A writable mount on both kinds of flash: nodes of a long write stay
// inside pages, a short write rewrites from a word boundary, the name and
// link limits, directory removal, exchange and whiteout renames, links;
// all of it again after the device is mounted anew.
namespace {

// Two new names in dir, the first with the higher hash: the directory's
// entries stay in creation order, so each is found by a lookup once its
// dentry is gone (a lookup stopping at the first higher hash misses the
// second).
int lookup_after_higher_hash(const char *dir) {
  const char *names[2] = {"hash-a", "hash-b"};
  if (full_name_hash(nullptr, names[0], 6) < full_name_hash(nullptr, names[1], 6)) {
    names[0] = "hash-b";
    names[1] = "hash-a";
  }
  char p[48];
  for (const char *n : names) {
    snprintf(p, sizeof(p), "%s/%s", dir, n);
    const long fd = sys_open(p, O_CREAT | O_WRONLY, 0644);
    SELFTEST_CHECK(fd >= 0);
    (void)sys_close(static_cast<unsigned>(fd));
  }
  for (const char *n : names) {
    snprintf(p, sizeof(p), "%s/%s", dir, n);
    path pa;
    SELFTEST_CHECK_EQ(kern_path(p, 0, &pa), 0);
    d_drop(pa.dentry);
    path_put(&pa);
  }
  for (const char *n : names) {
    snprintf(p, sizeof(p), "%s/%s", dir, n);
    path pa;
    SELFTEST_CHECK_EQ(kern_path(p, 0, &pa), 0);
    path_put(&pa);
    SELFTEST_CHECK_EQ(sys_unlink(p), 0);
  }
  return 0;
}

}  // namespace

ZAVIK_SELFTEST(jffs2_write, selftest_stage::late) {
  static const image WRITE_IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  for (const image &im : WRITE_IMAGES) {
    ram_flash *r = flash_with("jt-write", im, 16);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    {
      SELFTEST_CHECK_EQ(mount_at("jt-write", "/jt/w", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/w"); });
      if (make_changes(r, "/jt/w") || check_changes("/jt/w")) {
        selftest_fail("changes on %s", im.file);
        return 1;
      }
      if (lookup_after_higher_hash("/jt/w"))
        return 1;
    }
    (void)umount("/jt/w");
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-write", "/jt/w", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/w"); });
    if (check_changes("/jt/w")) {
      selftest_fail("changes on %s after mounting again", im.file);
      return 1;
    }
  }
  return 0;
}

// A file of 4096 bytes cut to 2494, then written at 3225, in its last page:
// the gap from 2494 reads as zeros, in the mount and after a new one (the
// bytes the cut took away must not come back once the write's larger size
// takes over).
ZAVIK_SELFTEST(jffs2_write_past_end, selftest_stage::late) {
  static const image IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  static u8 buf[4096], back[3325];
  for (u32 i = 0; i < sizeof(buf); i++)
    buf[i] = static_cast<u8>(wpattern(i) | 1);
  for (const image &im : IMAGES) {
    ram_flash *r = flash_with("jt-gap", im, 16);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    for (int mount = 0; mount < 2; mount++) {
      SELFTEST_CHECK_EQ(mount_at("jt-gap", "/jt/gap", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/gap"); });
      if (!mount) {
        SELFTEST_CHECK(settle("/jt/gap"));
        SELFTEST_CHECK_EQ(write_at("/jt/gap/f", buf, sizeof(buf), 0), 0);
        SELFTEST_CHECK_EQ(sys_truncate("/jt/gap/f", 2494), 0);
        SELFTEST_CHECK_EQ(write_at("/jt/gap/f", buf, 100, 3225), 0);
      }
      SELFTEST_CHECK_EQ(read_at("/jt/gap/f", back, sizeof(back) + 1, 0), static_cast<ssize_t>(sizeof(back)));
      u32 wrong = 0;
      for (u32 i = 0; i < sizeof(back); i++)
        wrong += back[i] != (i < 2494 ? buf[i] : i < 3225 ? 0 : buf[i - 3225]);
      if (wrong) {
        selftest_fail("%s, mount %d: %u bytes of the file are not what was written", im.file, mount, wrong);
        return 1;
      }
      (void)umount("/jt/gap");
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
    }
  }
  return 0;
}

namespace {

template <typename Fn>
long without_cap(int cap, Fn &&fn) {
  cred *nc = prepare_creds();
  if (!nc)
    return -ENOMEM;
  cap_lower(nc->cap_effective, cap);
  const cred *old = override_creds(nc);
  const long ret = fn();
  revert_creds(old);
  put_cred(nc);
  return ret;
}

}  // namespace

// The reserved pool: a writer with CAP_SYS_RESOURCE passes where another
// gets ENOSPC, once the room left is not above the pool; with the pool as
// large as the device the totals lie below the reserves, which is no room.
ZAVIK_SELFTEST(jffs2_reserve, selftest_stage::late) {
  ram_flash *r = flash_with("jt-rp", {"e64", flash_kind::nor, 65536}, 10);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-rp", "/jt/rp", 0, "rp_size=640"), 0);
  scope_exit unmount([&] { (void)umount("/jt/rp"); });
  static const u8 data[16] = {1, 2, 3};
  SELFTEST_CHECK_EQ(without_cap(CAP_SYS_RESOURCE, [] { return write_at("/jt/rp/a", data, sizeof(data), 0); }),
                    -ENOSPC);
  SELFTEST_CHECK_EQ(write_at("/jt/rp/a", data, sizeof(data), 0), 0);
  u8 back[16];
  SELFTEST_CHECK_EQ(read_at("/jt/rp/a", back, sizeof(back), 0), 16);
  SELFTEST_CHECK_EQ(memcmp(back, data, sizeof(data)), 0);
  return 0;
}

namespace {

// The first erased 64 KiB block past the first block, for nodes laid there
// as a writer would; 0 when none is left with another block after it.
u32 erased_block(const ram_flash *r) {
  u32 blk = 65536;
  while (blk < r->mtd.size && r->data[blk] != 0xff)
    blk += 65536;
  return blk + 65536 < r->mtd.size ? blk : 0;
}

// Lays a clean marker, a data node of an empty regular file of inode ino and
// its name in the root into the erased block at ofs, as a writer would.
void lay_named_inode(u8 *blk, u32 ino, const char *name) {
  jffs2_unknown_node cm = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
  cm.hdr_crc = jffs2_hdr_crc(cm.magic, cm.nodetype, cm.totlen);
  memcpy(blk, &cm, sizeof(cm));
  jffs2_raw_inode ri{};
  ri.magic = JFFS2_MAGIC_BITMASK;
  ri.nodetype = JFFS2_NODETYPE_INODE;
  ri.totlen = sizeof(ri);
  ri.hdr_crc = jffs2_hdr_crc(ri.magic, ri.nodetype, ri.totlen);
  ri.ino = ino;
  ri.version = 1;
  ri.mode = S_IFREG | 0644;
  ri.node_crc = crc32_le(0, &ri, sizeof(ri) - 8);
  memcpy(blk + 12, &ri, sizeof(ri));
  (void)jffs2_test_dirent(blk + 12 + sizeof(ri), 256, 1, ino, 1000, name);
}

}  // namespace

// Inode numbers at the top: with a file of inode 0xFFFFFFFE on the flash the
// next new inode takes 0xFFFFFFFF and keeps it across a mount; then every
// way of making an inode (file, directory, symbolic link, device node, the
// whiteout of a rename) fails with ENOSPC and leaves the flash as it was.
ZAVIK_SELFTEST(jffs2_ino_top, selftest_stage::late) {
  ram_flash *r = flash_with("jt-top", {"e64", flash_kind::nor, 65536}, 12);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  const u32 blk = erased_block(r);
  SELFTEST_CHECK(blk);
  lay_named_inode(r->data + blk, 0xFFFFFFFE, "high");
  static const u8 data[5] = {'t', 'o', 'p', '!', '\n'};
  {
    SELFTEST_CHECK_EQ(mount_at("jt-top", "/jt/top", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/top"); });
    SELFTEST_CHECK_EQ(ino_of("/jt/top/high"), 0xFFFFFFFEu);
    SELFTEST_CHECK_EQ(write_at("/jt/top/last", data, sizeof(data), 0), 0);
    SELFTEST_CHECK_EQ(ino_of("/jt/top/last"), 0xFFFFFFFFu);
  }
  for (int i = 0; i < 100 && r->mtd.usecount; i++)
    msleep(10);
  SELFTEST_CHECK_EQ(mount_at("jt-top", "/jt/top", 0), 0);
  scope_exit unmount([&] { (void)umount("/jt/top"); });
  SELFTEST_CHECK(settle("/jt/top"));
  u8 back[8];
  SELFTEST_CHECK_EQ(read_at("/jt/top/last", back, sizeof(back), 0), 5);
  SELFTEST_CHECK_EQ(memcmp(back, data, sizeof(data)), 0);
  SELFTEST_CHECK_EQ(ino_of("/jt/top/last"), 0xFFFFFFFFu);
  u8 *before = static_cast<u8 *>(vmalloc(static_cast<size_t>(r->mtd.size)));
  SELFTEST_CHECK(before);
  scope_exit free_before([&] { vfree(before); });
  memcpy(before, r->data, r->mtd.size);
  const int programs = r->programs;
  SELFTEST_CHECK_EQ(write_at("/jt/top/file", data, sizeof(data), 0), -ENOSPC);
  SELFTEST_CHECK_EQ(sys_mkdir("/jt/top/dir", 0755), -ENOSPC);
  SELFTEST_CHECK_EQ(sys_symlink("last", "/jt/top/link"), -ENOSPC);
  SELFTEST_CHECK_EQ(sys_mknod("/jt/top/node", S_IFCHR | 0600, 0x0101), -ENOSPC);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, "/jt/top/last", AT_FDCWD, "/jt/top/moved", RENAME_WHITEOUT), -ENOSPC);
  SELFTEST_CHECK_EQ(ino_of("/jt/top/file") | ino_of("/jt/top/dir") | ino_of("/jt/top/link") | ino_of("/jt/top/node") |
                        ino_of("/jt/top/moved"),
                    0u);
  SELFTEST_CHECK_EQ(r->programs, programs);
  SELFTEST_CHECK_EQ(memcmp(before, r->data, r->mtd.size), 0);
  // What needs no new number still works.
  SELFTEST_CHECK_EQ(write_at("/jt/top/last", data, sizeof(data), 5), 0);
  return 0;
}

// Each new inode raises the mark new numbers go above: a file whose inode
// is gone (created and removed) leaves its number used, since its nodes may
// stay on the flash until their blocks are erased.
ZAVIK_SELFTEST(jffs2_ino_raised, selftest_stage::late) {
  ram_flash *r = flash_with("jt-inor", {"e128n", flash_kind::nand, 131072}, 16);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-inor", "/jt/inor", 0), 0);
  scope_exit unmount([&] { (void)umount("/jt/inor"); });
  jffs2_sb_info *c = sb_info_at("/jt/inor");
  SELFTEST_CHECK(c);
  static const u8 data[4] = {'g', 'o', 'n', 'e'};
  SELFTEST_CHECK_EQ(write_at("/jt/inor/first", data, sizeof(data), 0), 0);
  const u32 first = ino_of("/jt/inor/first");
  SELFTEST_CHECK(first);
  SELFTEST_CHECK_EQ(c->highest_ino, first);
  SELFTEST_CHECK_EQ(sys_unlink("/jt/inor/first"), 0);
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(write_at("/jt/inor/second", data, 1, 0), 0);
  SELFTEST_CHECK(ino_of("/jt/inor/second") > first);
  SELFTEST_CHECK_EQ(c->highest_ino, ino_of("/jt/inor/second"));
  return 0;
}

// A write-buffered page flushed with padding: the padding node runs from
// the end of the last node to the end of the page.
ZAVIK_SELFTEST(jffs2_padding, selftest_stage::late) {
  ram_flash *r = flash_with("jt-pad", {"e128n", flash_kind::nand, 131072}, 16);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-pad", "/jt/pad", 0), 0);
  scope_exit unmount([&] { (void)umount("/jt/pad"); });
  SELFTEST_CHECK(settle("/jt/pad"));
  static const u8 data[32] = {9};
  SELFTEST_CHECK_EQ(write_at("/jt/pad/p", data, sizeof(data), 0), 0);
  static data_node nodes[4];
  const int n = data_nodes(r, ino_of("/jt/pad/p"), nodes, 4);
  SELFTEST_CHECK(n >= 1);
  const data_node &last = nodes[n - 1];
  // The node on flash, then a padding node to the page's end.
  u32 totlen;
  memcpy(&totlen, r->data + last.flash_ofs + 4, 4);
  const u32 pad_at = last.flash_ofs + ((totlen + 3) & ~3u);
  u16 type;
  u32 padlen;
  memcpy(&type, r->data + pad_at + 2, 2);
  memcpy(&padlen, r->data + pad_at + 4, 4);
  SELFTEST_CHECK_EQ(type, 0x2004);
  SELFTEST_CHECK_EQ(pad_at + padlen, (pad_at / 2048 + 1) * 2048);
  return 0;
}

// Reading an inode back on NOR (data checks left to the reader): an older
// node wholly covered by a newer one is dropped without its data being
// read; one only partly covered is read and its uncovered bytes stay.
ZAVIK_SELFTEST(jffs2_read_hidden, selftest_stage::late) {
  static const struct {
    u32 ofs, len;  // the newer write over bytes 0-4095
    bool older_read;
  } CASES[] = {{0, 4096, false}, {100, 100, true}};
  static u8 buf[4096];
  for (const auto &cs : CASES) {
    ram_flash *r = flash_with("jt-hid", {"e64", flash_kind::nor, 65536}, 16);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    u32 ino;
    {
      SELFTEST_CHECK_EQ(mount_at("jt-hid", "/jt/hid", 0, "compr=none"), 0);
      scope_exit unmount([&] { (void)umount("/jt/hid"); });
      memset(buf, 'a', sizeof(buf));
      SELFTEST_CHECK_EQ(write_at("/jt/hid/f", buf, 4096, 0), 0);
      memset(buf, 'b', sizeof(buf));
      SELFTEST_CHECK_EQ(write_at("/jt/hid/f", buf, cs.len, cs.ofs), 0);
      ino = ino_of("/jt/hid/f");
      SELFTEST_CHECK(settle("/jt/hid"));
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    // The two writes' nodes, after the creation's empty one.
    static data_node nodes[4];
    SELFTEST_CHECK_EQ(data_nodes(r, ino, nodes, 4), 3);
    const data_node *older = nullptr;
    for (int i = 0; i < 3; i++) {
      if (nodes[i].dsize && (!older || nodes[i].version < older->version))
        older = &nodes[i];
    }
    SELFTEST_CHECK(older && older->dsize == 4096);
    r->watch_lo = older->flash_ofs + 68;
    r->watch_hi = older->flash_ofs + 68 + 4096;
    SELFTEST_CHECK_EQ(mount_at("jt-hid", "/jt/hid", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/hid"); });
    r->watched_reads = 0;  // the scan read every block
    SELFTEST_CHECK_EQ(read_at("/jt/hid/f", buf, sizeof(buf), 0), 4096);
    for (u32 i = 0; i < 4096; i++)
      SELFTEST_CHECK_EQ(buf[i], (i >= cs.ofs && i < cs.ofs + cs.len) ? 'b' : 'a');
    SELFTEST_CHECK_EQ(r->watched_reads > 0, cs.older_read);
    r->watch_hi = 0;
  }
  return 0;
}


// Every node of the host's images passes its CRCs as the format defines
// them: header (accurate bit forced on), node, data and name.
ZAVIK_SELFTEST(jffs2_node_crcs, selftest_stage::late) {
  static const char *const files[] = {"/jffs2/e64.img", "/jffs2/e128n.img"};
  for (const char *file : files) {
    size_t len;
    u8 *img = load(file, &len);
    SELFTEST_CHECK(img);
    scope_exit free_img([&] { vfree(img); });
    int nodes = 0;
    for (u32 o = 0; o + 12 <= len;) {
      jffs2_unknown_node h;
      memcpy(&h, img + o, sizeof(h));
      if (h.magic != JFFS2_MAGIC_BITMASK) {
        o += 4;
        continue;
      }
      SELFTEST_CHECK_EQ(jffs2_hdr_crc(h.magic, h.nodetype, h.totlen), h.hdr_crc);
      SELFTEST_CHECK(o + h.totlen <= len);
      if (h.nodetype == JFFS2_NODETYPE_INODE) {
        jffs2_raw_inode ri;
        memcpy(&ri, img + o, sizeof(ri));
        SELFTEST_CHECK_EQ(crc32_le(0, &ri, 60), ri.node_crc);
        SELFTEST_CHECK_EQ(crc32_le(0, img + o + 68, ri.csize), ri.data_crc);
        SELFTEST_CHECK(ri.compr == JFFS2_COMPR_NONE || ri.compr == JFFS2_COMPR_ZERO || ri.compr == JFFS2_COMPR_RTIME);
      } else if (h.nodetype == JFFS2_NODETYPE_DIRENT) {
        jffs2_raw_dirent rd;
        memcpy(&rd, img + o, sizeof(rd));
        SELFTEST_CHECK_EQ(crc32_le(0, &rd, 32), rd.node_crc);
        SELFTEST_CHECK_EQ(crc32_le(0, img + o + 40, rd.nsize), rd.name_crc);
      }
      nodes++;
      o += PAD(h.totlen);
    }
    SELFTEST_CHECK(nodes > 100);
  }
  return 0;
}

namespace {

constexpr int CUT_FILES = 4;

// Writes CUT_FILES files, each fsynced; the count of files whose fsync
// returned success before anything failed.
int write_and_fsync_run(const char *dir) {
  static u8 buf[6000];
  int synced = 0;
  for (int i = 0; i < CUT_FILES; i++) {
    for (u32 j = 0; j < sizeof(buf); j++)
      buf[j] = static_cast<u8>(wpattern(j) + i);
    char p[64];
    snprintf(p, sizeof(p), "%s/cut%d", dir, i);
    if (write_at(p, buf, 1000 + 1500 * static_cast<u32>(i), 0))
      break;
    synced++;
  }
  return synced;
}

// The first n files of the run are whole below dir.
bool files_whole(const char *dir, int n) {
  static u8 buf[6000];
  for (int i = 0; i < n; i++) {
    char p[64];
    snprintf(p, sizeof(p), "%s/cut%d", dir, i);
    const ssize_t want = 1000 + 1500 * i;
    if (read_at(p, buf, sizeof(buf), 0) != want)
      return false;
    for (ssize_t j = 0; j < want; j++) {
      if (buf[j] != static_cast<u8>(wpattern(static_cast<u32>(j)) + i))
        return false;
    }
  }
  return true;
}

}  // namespace

// Power cut in each flash operation of a write-and-fsync run in turn (the
// operation programs half its bytes, later ones fail): the next mount
// keeps every file whose fsync had returned whole, on both kinds of flash.
ZAVIK_SELFTEST(jffs2_power_cut, selftest_stage::late) {
  static const image CUT_IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  for (const image &im : CUT_IMAGES) {
    int total = 0;
    for (int cut = 1; total == 0 || cut <= total; cut++) {
      ram_flash *r = flash_with("jt-cut", im, 16);
      SELFTEST_CHECK(r);
      scope_exit drop([&] { ram_flash_remove(r); });
      int synced;
      {
        SELFTEST_CHECK_EQ(mount_at("jt-cut", "/jt/cut", 0), 0);
        scope_exit unmount([&] { (void)umount("/jt/cut"); });
        SELFTEST_CHECK(settle("/jt/cut"));
        // The first run counts the operations of a whole run.
        const int before = r->programs;
        r->cut_at = total ? before + cut : 0;
        synced = write_and_fsync_run("/jt/cut");
        if (!total) {
          total = r->programs - before;
          SELFTEST_CHECK_EQ(synced, CUT_FILES);
          SELFTEST_CHECK(total >= CUT_FILES);
        }
      }
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
      // Power back: the device works again and is mounted anew.
      r->cut_at = 0;
      SELFTEST_CHECK_EQ(mount_at("jt-cut", "/jt/cut", MS_RDONLY), 0);
      const bool whole = files_whole("/jt/cut", synced);
      (void)umount("/jt/cut");
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
      if (!whole) {
        selftest_fail("%s: cut at operation %d of %d: a file fsynced before it is not whole", im.file, cut, total);
        return 1;
      }
    }
    pr_info("jffs2 power cut: %s survived a cut in each of %d operations\n", im.file, total);
  }
  return 0;
}

// Blocks filled by writes end in a summary; the next mount builds them
// from it and reads the files back whole, on both kinds of flash. So do
// the blocks of a log written a line at a time, each line synced (on NAND
// a sync pads the write buffer's page, which must leave the summary its
// room: the boot test rejects the summary warnings).
ZAVIK_SELFTEST(jffs2_summary_write, selftest_stage::late) {
  constexpr u32 LINE = 300, LINES = 150;
  static u8 line[LINE];
  static const image SUM_IMAGES[] = {{"e64s", flash_kind::nor, 65536}, {"e128ns", flash_kind::nand, 131072}};
  static u8 buf[40000];
  for (const image &im : SUM_IMAGES) {
    ram_flash *r = flash_with("jt-sw", im, 16);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    int before = 0;
    for (u32 b = 0; b < static_cast<u32>(r->mtd.size) / im.erasesize; b++) {
      u32 magic;
      memcpy(&magic, r->data + (b + 1) * im.erasesize - 4, 4);
      before += magic == JFFS2_SUM_MAGIC;
    }
    {
      SELFTEST_CHECK_EQ(mount_at("jt-sw", "/jt/sw", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/sw"); });
      // Data that does not compress, enough to fill blocks.
      u32 seed = 7;
      for (int f = 0; f < 6; f++) {
        for (u32 i = 0; i < sizeof(buf); i++) {
          seed = seed * 1103515245 + 12345;
          buf[i] = static_cast<u8>(seed >> 16);
        }
        char p[64];
        snprintf(p, sizeof(p), "/jt/sw/f%d", f);
        SELFTEST_CHECK_EQ(write_at(p, buf, sizeof(buf), 0), 0);
      }
      for (u32 n = 0; n < LINES; n++) {
        for (u32 i = 0; i < LINE; i++)
          line[i] = wpattern(n * LINE + i);
        SELFTEST_CHECK_EQ(write_at("/jt/sw/log", line, LINE, n * LINE), 0);
      }
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    int after = 0;
    for (u32 b = 0; b < static_cast<u32>(r->mtd.size) / im.erasesize; b++) {
      u32 magic;
      memcpy(&magic, r->data + (b + 1) * im.erasesize - 4, 4);
      after += magic == JFFS2_SUM_MAGIC;
    }
    SELFTEST_CHECK(after >= before + 2);
    SELFTEST_CHECK_EQ(mount_at("jt-sw", "/jt/sw", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/sw"); });
    u32 seed = 7;
    for (int f = 0; f < 6; f++) {
      for (u32 i = 0; i < sizeof(buf); i++) {
        seed = seed * 1103515245 + 12345;
        buf[i] = static_cast<u8>(seed >> 16);
      }
      char p[64];
      snprintf(p, sizeof(p), "/jt/sw/f%d", f);
      u32 crc;
      SELFTEST_CHECK(file_crc(p, 4096, sizeof(buf), &crc));
      SELFTEST_CHECK_EQ(crc, ~crc32_le(~0u, buf, sizeof(buf)));
    }
    for (u32 n = 0; n < LINES; n++) {
      SELFTEST_CHECK_EQ(read_at("/jt/sw/log", line, LINE, n * LINE), static_cast<ssize_t>(LINE));
      for (u32 i = 0; i < LINE; i++)
        SELFTEST_CHECK_EQ(line[i], wpattern(n * LINE + i));
    }
  }
  return 0;
}

}  // namespace zavik

namespace zavik {

namespace {

// Valid nodes of a type on the device (obsolete ones on NOR have lost the
// accurate bit, so they do not match).
int count_nodes(const ram_flash *r, u16 nodetype) {
  const u32 size = static_cast<u32>(r->mtd.size);
  int n = 0;
  for (u32 ofs = 0; ofs + 12 <= size;) {
    u16 magic, type;
    u32 totlen;
    memcpy(&magic, r->data + ofs, 2);
    memcpy(&type, r->data + ofs + 2, 2);
    memcpy(&totlen, r->data + ofs + 4, 4);
    if (magic != JFFS2_MAGIC_BITMASK || totlen < 12 || totlen > r->mtd.erasesize) {
      ofs += 4;
      continue;
    }
    n += type == nodetype;
    ofs += PAD(totlen);
  }
  return n;
}

// Writes path in 4 KiB pieces of seeded bytes until the flash is full;
// the bytes written, or the error other than ENOSPC that stopped it.
long fill_file(const char *path, u32 seed, u32 limit) {
  static u8 buf[4096];
  file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (IS_ERR(f))
    return PTR_ERR(f);
  loff_t pos = 0;
  long ret = 0;
  while (static_cast<u32>(pos) < limit) {
    for (u32 i = 0; i < sizeof(buf); i++)
      buf[i] = static_cast<u8>(wpattern(static_cast<u32>(pos) + i) + seed);
    const ssize_t put = kernel_write(f, buf, sizeof(buf), &pos);
    if (put == -ENOSPC || (put >= 0 && static_cast<size_t>(put) < sizeof(buf)))
      break;
    if (put < 0) {
      ret = put;
      break;
    }
  }
  const int sync = vfs_fsync(f, 0);
  filp_close(f, nullptr);
  if (ret)
    return ret;
  return sync && sync != -ENOSPC ? sync : static_cast<long>(pos);
}

// The first len bytes of path hold the seeded bytes.
bool file_is(const char *path, u32 seed, u32 len) {
  static u8 buf[4096];
  for (u32 at = 0; at < len; at += sizeof(buf)) {
    const u32 want = len - at < sizeof(buf) ? len - at : static_cast<u32>(sizeof(buf));
    if (read_at(path, buf, want, at) != static_cast<ssize_t>(want))
      return false;
    for (u32 i = 0; i < want; i++) {
      if (buf[i] != static_cast<u8>(wpattern(at + i) + seed))
        return false;
    }
  }
  return true;
}

struct gc_list_case {
  const char *name;
  int want;  // tick values out of 128 that take this list
};

}  // namespace

// With every list filled, a pass takes its block from the erasable list 50
// times in 128 ticks, very dirty 60, dirty 16 and clean 2; a bad block with
// used data goes first while free blocks are above their reserve.
ZAVIK_SELFTEST(jffs2_gc_choice, selftest_stage::late) {
  static jffs2_sb_info c;
  static jffs2_eraseblock blocks[5];
  list_head *lists[] = {&c.erasable_list, &c.very_dirty_list, &c.dirty_list, &c.clean_list, &c.bad_used_list};
  for (list_head *l : lists)
    INIT_LIST_HEAD(l);
  INIT_LIST_HEAD(&c.erasable_pending_wbuf_list);
  for (int i = 0; i < 4; i++)
    list_add(&blocks[i].list, lists[i]);
  static const gc_list_case want[] = {{"erasable", 50}, {"very dirty", 60}, {"dirty", 16}, {"clean", 2}};
  for (int i = 0; i < 4; i++) {
    int got = 0;
    for (u32 n = 0; n < 128; n++)
      got += jffs2_gc_list_for_tick(&c, n) == lists[i];
    if (got != want[i].want) {
      selftest_fail("%s list chosen %d times in 128, not %d", want[i].name, got, want[i].want);
      return 1;
    }
  }
  // Only the clean list left: every tick takes it.
  for (int i = 0; i < 3; i++)
    list_del_init(&blocks[i].list);
  for (u32 n = 0; n < 128; n++)
    SELFTEST_CHECK(jffs2_gc_list_for_tick(&c, n) == &c.clean_list);
  list_add(&blocks[4].list, &c.bad_used_list);
  c.nr_free_blocks = 1;
  c.resv_blocks_gcbad = 0;
  SELFTEST_CHECK(jffs2_gc_list_for_tick(&c, 127) == &c.bad_used_list);
  c.nr_free_blocks = 0;
  SELFTEST_CHECK(jffs2_gc_list_for_tick(&c, 127) == &c.clean_list);
  list_del_init(&blocks[3].list);
  list_del_init(&blocks[4].list);
  SELFTEST_CHECK(jffs2_gc_list_for_tick(&c, 0) == nullptr);
  return 0;
}

// Fill the flash to ENOSPC, delete, fill again, five times over: the space
// of deleted files comes back through collection each time, on NOR and on
// NAND, and the last fill reads back whole after a new mount.
ZAVIK_SELFTEST(jffs2_gc_refill, selftest_stage::late) {
  static const image IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  for (const image &im : IMAGES) {
    ram_flash *r = flash_with("jt-refill", im, 12);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    long first = 0, last = 0;
    {
      SELFTEST_CHECK_EQ(mount_at("jt-refill", "/jt/refill", 0, "compr=none"), 0);
      scope_exit unmount([&] { (void)umount("/jt/refill"); });
      for (int round = 0; round < 5; round++) {
        const long got = fill_file("/jt/refill/fill", static_cast<u32>(round), 1u << 30);
        if (got <= 0) {
          selftest_fail("%s: fill %d: %ld", im.file, round, got);
          return 1;
        }
        if (!round)
          first = got;
        // Writers stop once the dirt left is not worth collecting, and
        // where that dirt lies differs between rounds: each refill gets
        // at least half the room of the first fill.
        if (got < first / 2) {
          selftest_fail("%s: fill %d wrote %ld bytes, the first %ld, the one before %ld", im.file, round, got, first,
                        last);
          return 1;
        }
        SELFTEST_CHECK(file_is("/jt/refill/fill", static_cast<u32>(round), static_cast<u32>(got) & ~4095u));
        last = got;
        if (round < 4) {
          SELFTEST_CHECK_EQ(sys_unlink("/jt/refill/fill"), 0);
          flush_delayed_fput();  // the last close frees the file's nodes
        }
      }
      pr_info("jffs2 refill: %s took %ld bytes, then %ld after four deletions\n", im.file, first, last);
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-refill", "/jt/refill", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/refill"); });
    SELFTEST_CHECK(file_is("/jt/refill/fill", 4, static_cast<u32>(last) & ~4095u));
  }
  return 0;
}

// Images whose file /x (inode 20, in the first block) has a data node of
// 4096 bytes at 4445, crossing a page boundary, or one of 8192 bytes at
// 4096, more than a page (whose pages read as errors), each alone or with a
// newer 100-byte node at 5000 over it. Fill-delete-refill rounds run until
// the collector has moved that node: at the next mount every page that read
// before reads the same bytes, and the partition still takes a new file.
ZAVIK_SELFTEST(jffs2_gc_page_cross, selftest_stage::late) {
  static const struct {
    const char *file;
    u32 size;      // of /x
    u32 node_ofs;  // the node crossing or passing a page, on the flash
  } FIXTURES[] = {{"jf-fix-cross", 8541, 0x1384},
                  {"jf-fix-cross2", 8541, 0x1384},
                  {"jf-fix-big", 12288, 0x1384},
                  {"jf-fix-big2", 12288, 0x1384}};
  static u8 before[12288], after[12288], fresh[5000];
  for (u32 i = 0; i < sizeof(fresh); i++)
    fresh[i] = static_cast<u8>(wpattern(i) + 3);
  for (const auto &fx : FIXTURES) {
    ram_flash *r = flash_with("jt-pcross", {fx.file, flash_kind::nor, 65536}, 8);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    bool page_read[3] = {};
    const u32 pages = (fx.size + 4095) / 4096;
    {
      SELFTEST_CHECK_EQ(mount_at("jt-pcross", "/jt/pcross", 0, "compr=none"), 0);
      scope_exit unmount([&] { (void)umount("/jt/pcross"); });
      for (u32 p = 0; p < pages; p++) {
        const u32 len = fx.size - p * 4096 < 4096 ? fx.size - p * 4096 : 4096;
        page_read[p] = read_at("/jt/pcross/x", before + p * 4096, len, p * 4096) == static_cast<ssize_t>(len);
      }
      SELFTEST_CHECK(page_read[0]);
      u8 header[16];
      memcpy(header, r->data + fx.node_ofs, sizeof(header));
      bool moved = false;
      for (int round = 0; round < 8 && !moved; round++) {
        const long got = fill_file("/jt/pcross/fill", static_cast<u32>(round), 1u << 30);
        if (got <= 0) {
          selftest_fail("%s: fill %d: %ld", fx.file, round, got);
          return 1;
        }
        SELFTEST_CHECK_EQ(sys_unlink("/jt/pcross/fill"), 0);
        flush_delayed_fput();
        // Moved: obsolete (its accurate bit cleared) or erased.
        moved = memcmp(header, r->data + fx.node_ofs, sizeof(header)) != 0;
      }
      if (!moved) {
        selftest_fail("%s: eight rounds left the node at 0x%x in place", fx.file, fx.node_ofs);
        return 1;
      }
      SELFTEST_CHECK_EQ(write_at("/jt/pcross/new", fresh, sizeof(fresh), 0), 0);
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-pcross", "/jt/pcross", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/pcross"); });
    for (u32 p = 0; p < pages; p++) {
      if (!page_read[p])
        continue;
      const u32 len = fx.size - p * 4096 < 4096 ? fx.size - p * 4096 : 4096;
      if (read_at("/jt/pcross/x", after + p * 4096, len, p * 4096) != static_cast<ssize_t>(len) ||
          memcmp(before + p * 4096, after + p * 4096, len)) {
        selftest_fail("%s: page %u of /x changed once the collector moved its node", fx.file, p);
        return 1;
      }
    }
    SELFTEST_CHECK_EQ(read_at("/jt/pcross/new", after, sizeof(fresh), 0), static_cast<ssize_t>(sizeof(fresh)));
    SELFTEST_CHECK_EQ(memcmp(after, fresh, sizeof(fresh)), 0);
  }
  return 0;
}

// Images whose files have live data nodes larger than a page (beside
// smaller nodes, under newer ones, of one version), made node by node, on
// NOR and NAND: every file reads to its size at first; fill-delete rounds run until the
// collector has moved each node above a page, each removal succeeding on
// the full partition; at the next mount every file has its name, size and
// bytes.
ZAVIK_SELFTEST(jffs2_gc_big_nodes, selftest_stage::late) {
  static const struct {
    const char *file;
    const char *names[2];
  } IMAGES[] = {{"jf-big-a", {"h0", "h1"}}, {"jf-big-b", {"fb", nullptr}}, {"jf-big-c", {"h0", nullptr}}};
  static u8 before[2][20000], after[20000];
  for (u32 run = 0; run < 2 * ARRAY_SIZE(IMAGES); run++) {
    const auto &im = IMAGES[run / 2];
    const bool nand = run % 2;
    ram_flash *r = flash_with("jt-big", {im.file, nand ? flash_kind::nand : flash_kind::nor, nand ? 131072u : 65536u},
                              nand ? 12 : 8);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    // The data nodes above a page, as laid one after another from 0.
    u32 big[4], nbig = 0;
    for (u32 ofs = 0; ofs + sizeof(jffs2_raw_inode) <= 65536 && nbig < 4;) {
      jffs2_raw_inode ri;
      memcpy(&ri, r->data + ofs, sizeof(ri));
      if (ri.magic != JFFS2_MAGIC_BITMASK)
        break;
      if (ri.nodetype == JFFS2_NODETYPE_INODE && ri.dsize > 4096)
        big[nbig++] = ofs;
      ofs += PAD(ri.totlen);
    }
    SELFTEST_CHECK(nbig > 0);
    ssize_t size[2] = {};
    char path[2][32] = {};
    {
      SELFTEST_CHECK_EQ(mount_at("jt-big", "/jt/big", 0, "compr=none"), 0);
      scope_exit unmount([&] { (void)umount("/jt/big"); });
      for (int i = 0; i < 2 && im.names[i]; i++) {
        snprintf(path[i], sizeof(path[i]), "/jt/big/%s", im.names[i]);
        size[i] = read_at(path[i], before[i], sizeof(before[i]), 0);
        if (size[i] <= 4096) {
          selftest_fail("%s: %s reads %ld bytes", im.file, path[i], static_cast<long>(size[i]));
          return 1;
        }
      }
      u8 header[2][16];
      for (u32 b = 0; b < nbig && b < 2; b++)
        memcpy(header[b], r->data + big[b], sizeof(header[b]));
      bool moved = false;
      for (int round = 0; round < 8 && !moved; round++) {
        const long got = fill_file("/jt/big/fill", static_cast<u32>(round), 1u << 30);
        if (got <= 0) {
          selftest_fail("%s: fill %d: %ld", im.file, round, got);
          return 1;
        }
        SELFTEST_CHECK_EQ(sys_unlink("/jt/big/fill"), 0);
        flush_delayed_fput();
        // Moved: obsolete (on NOR its accurate bit cleared) or erased.
        moved = true;
        for (u32 b = 0; b < nbig && b < 2; b++)
          moved &= memcmp(header[b], r->data + big[b], sizeof(header[b])) != 0;
      }
      if (!moved) {
        selftest_fail("%s: eight rounds left a node above a page in place", im.file);
        return 1;
      }
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-big", "/jt/big", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/big"); });
    for (int i = 0; i < 2 && im.names[i]; i++) {
      const ssize_t got = read_at(path[i], after, sizeof(after), 0);
      if (got != size[i] || memcmp(before[i], after, static_cast<size_t>(size[i]))) {
        selftest_fail("%s: %s reads %ld bytes after the new mount, %ld before, or other bytes", im.file, path[i],
                      static_cast<long>(got), static_cast<long>(size[i]));
        return 1;
      }
    }
  }
  return 0;
}

// A full partition (jf-full: every block holds a node too big to move, and
// three are erased: the block the mount opens for writing and two free
// ones, the deletion reserve): a write gets ENOSPC, the removal of a file
// succeeds, and the name is gone at the next mount.
ZAVIK_SELFTEST(jffs2_remove_when_full, selftest_stage::late) {
  ram_flash *r = flash_with("jt-full", {"jf-full", flash_kind::nor, 65536}, 17);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  static u8 page[4096];
  {
    SELFTEST_CHECK_EQ(mount_at("jt-full", "/jt/full", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/full"); });
    SELFTEST_CHECK_EQ(read_at("/jt/full/fill", page, sizeof(page), 0), 100);
    SELFTEST_CHECK_EQ(write_at("/jt/full/new", page, sizeof(page), 0), -ENOSPC);
    (void)sys_unlink("/jt/full/new");
    SELFTEST_CHECK_EQ(sys_unlink("/jt/full/fill"), 0);
  }
  for (int i = 0; i < 100 && r->mtd.usecount; i++)
    msleep(10);
  SELFTEST_CHECK_EQ(mount_at("jt-full", "/jt/full", MS_RDONLY), 0);
  scope_exit unmount([&] { (void)umount("/jt/full"); });
  SELFTEST_CHECK_EQ(read_at("/jt/full/fill", page, sizeof(page), 0), -ENOENT);
  return 0;
}

// A file of size 0xFFFFFFFF (jf-top's h1) whose last page holds 4095 bytes
// of its own: the page reads them, whatever memory the page cache gave it,
// at one mount and at the next after other work (another file read, a
// file written).
ZAVIK_SELFTEST(jffs2_read_top_page, selftest_stage::late) {
  static u8 want[4095], page[4096], other[20000];
  for (u32 i = 0; i < sizeof(want); i++)
    want[i] = static_cast<u8>(1 + (i * 13 + (i >> 8)) % 255);
  for (u32 i = 0; i < sizeof(other); i++)
    other[i] = static_cast<u8>(wpattern(i));
  ram_flash *r = flash_with("jt-top", {"jf-top", flash_kind::nor, 65536}, 8);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  for (int round = 0; round < 2; round++) {
    SELFTEST_CHECK_EQ(mount_at("jt-top", "/jt/top", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/top"); });
    if (round) {
      u8 five[8];
      SELFTEST_CHECK_EQ(read_at("/jt/top/a", five, sizeof(five), 0), 5);
      SELFTEST_CHECK_EQ(write_at("/jt/top/other", other, sizeof(other), 0), 0);
    }
    memset(page, 0xA5, sizeof(page));
    file *f = filp_open("/jt/top/h1", O_RDONLY | O_LARGEFILE, 0);
    SELFTEST_CHECK(!IS_ERR(f));
    loff_t pos = 0xFFFFF000;
    const ssize_t got = kernel_read(f, page, sizeof(page), &pos);
    filp_close(f, nullptr);
    SELFTEST_CHECK_EQ(got, static_cast<ssize_t>(sizeof(want)));
    if (memcmp(page, want, sizeof(want))) {
      selftest_fail("mount %d: the last page of a 4 GiB file is not its bytes", round);
      return 1;
    }
    (void)umount("/jt/top");
    unmount.release();
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
  }
  return 0;
}

// The collector thread of a writable mount is named after the device; a
// SIGHUP makes it run a pass, SIGKILL ends it. A pass over unchecked space
// that no inode accounts for gives ENOSPC.
ZAVIK_SELFTEST(jffs2_gc_thread, selftest_stage::late) {
  ram_flash *r = flash_with("jt-gcd", {"e64", flash_kind::nor, 65536}, 16);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-gcd", "/jt/gcd", 0), 0);
  scope_exit unmount([&] { (void)umount("/jt/gcd"); });
  SELFTEST_CHECK(settle("/jt/gcd"));
  jffs2_sb_info *c = sb_info_at("/jt/gcd");
  SELFTEST_CHECK(c && c->gc_task);
  char name[TASK_COMM_LEN];
  snprintf(name, sizeof(name), "jffs2_gcd_mtd%d", r->mtd.index);
  SELFTEST_CHECK_EQ(strcmp(c->gc_task->comm, name), 0);
  SELFTEST_CHECK_EQ(task_nice(c->gc_task), 10);

  // On an idle mount only a signal starts a pass, which copies a node.
  const int before = r->programs;
  msleep(200);
  SELFTEST_CHECK_EQ(r->programs, before);
  send_sig(SIGHUP, c->gc_task, 1);
  for (int i = 0; i < 100 && r->programs == before; i++)
    msleep(10);
  SELFTEST_CHECK(r->programs > before);

  send_sig(SIGKILL, c->gc_task, 1);
  for (int i = 0; i < 100 && c->gc_task; i++)
    msleep(10);
  SELFTEST_CHECK(!c->gc_task);

  // Unchecked space with every inode checked.
  c->unchecked_size += 4;
  const int ret = jffs2_garbage_collect_pass(c);
  c->unchecked_size -= 4;
  SELFTEST_CHECK_EQ(ret, -ENOSPC);
  return 0;
}

namespace {

long xset(const char *p, const char *name, const void *v, size_t n, int flags) {
  path pa;
  long ret = kern_path(p, 0, &pa);
  if (ret)
    return ret;
  ret = v ? vfs_setxattr(pa.dentry, name, v, n, flags) : vfs_removexattr(pa.dentry, name);
  path_put(&pa);
  return ret;
}

// The value of name as a string ("" on error), with the length or error.
ssize_t xget(const char *p, const char *name, char *v, size_t room) {
  path pa;
  ssize_t ret = kern_path(p, 0, &pa);
  if (ret)
    return ret;
  memset(v, 0, room);
  ret = vfs_getxattr(pa.dentry, name, v, room - 1);
  path_put(&pa);
  return ret;
}

// How often name stands in the listing of p.
int xlisted(const char *p, const char *name) {
  static char buf[1024];
  path pa;
  if (kern_path(p, 0, &pa))
    return -1;
  const ssize_t len = vfs_listxattr(pa.dentry, buf, sizeof(buf));
  path_put(&pa);
  if (len < 0)
    return -1;
  int n = 0;
  for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(strlen(buf + at)) + 1)
    n += !strcmp(buf + at, name);
  return n;
}

}  // namespace

// Extended attributes on NOR and NAND: one datum node for a pair set on two
// files with a reference node each; create and replace rules; a value too
// long for the node refused before anything is written; trusted names
// listed only with CAP_SYS_ADMIN; removal; and after a new mount the
// replaced attribute shows its newest value once.
ZAVIK_SELFTEST(jffs2_xattr, selftest_stage::late) {
  static const image IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  static char big[65536];
  for (const image &im : IMAGES) {
    ram_flash *r = flash_with("jt-xattr", im, 16);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    SELFTEST_CHECK_EQ(count_nodes(r, JFFS2_NODETYPE_XATTR), 0);
    {
      SELFTEST_CHECK_EQ(mount_at("jt-xattr", "/jt/x", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/x"); });
      static const u8 one[1] = {1};
      SELFTEST_CHECK_EQ(write_at("/jt/x/a", one, 1, 0), 0);
      SELFTEST_CHECK_EQ(write_at("/jt/x/b", one, 1, 0), 0);
      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.color", "blue", 4, 0), 0);
      SELFTEST_CHECK_EQ(xset("/jt/x/b", "user.color", "blue", 4, 0), 0);
      SELFTEST_CHECK_EQ(write_at("/jt/x/a", one, 0, 0), 0);  // fsync: the page buffer reaches the flash
      SELFTEST_CHECK_EQ(count_nodes(r, JFFS2_NODETYPE_XATTR), 1);
      SELFTEST_CHECK_EQ(count_nodes(r, JFFS2_NODETYPE_XREF), 2);

      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.color", "red", 3, XATTR_CREATE), -EEXIST);
      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.none", "x", 1, XATTR_REPLACE), -ENODATA);
      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.none", nullptr, 0, 0), -ENODATA);
      const int programs = r->programs;
      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.big", big, sizeof(big), 0), -ERANGE);
      SELFTEST_CHECK_EQ(r->programs, programs);
      char v[16];
      SELFTEST_CHECK_EQ(xget("/jt/x/a", "user.big", v, sizeof(v)), -ENODATA);
      // The longest value fits a 128 KiB block, not a 64 KiB one.
      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.big", big, sizeof(big) - 1, 0), im.erasesize > 65536 ? 0 : -ERANGE);
      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.big", nullptr, 0, 0), im.erasesize > 65536 ? 0 : -ENODATA);
      SELFTEST_CHECK_EQ(xget("/jt/x/a", "user.color", v, 3), -ERANGE);

      SELFTEST_CHECK_EQ(xset("/jt/x/a", "trusted.t", "1", 1, 0), 0);
      SELFTEST_CHECK_EQ(xlisted("/jt/x/a", "trusted.t"), 1);
      SELFTEST_CHECK_EQ(without_cap(CAP_SYS_ADMIN, [] { return static_cast<long>(xlisted("/jt/x/a", "trusted.t")); }),
                        0);
      SELFTEST_CHECK_EQ(without_cap(CAP_SYS_ADMIN, [] { return static_cast<long>(xlisted("/jt/x/a", "user.color")); }),
                        1);

      SELFTEST_CHECK_EQ(xset("/jt/x/a", "user.color", "green", 5, XATTR_REPLACE), 0);
      SELFTEST_CHECK_EQ(xget("/jt/x/a", "user.color", v, sizeof(v)), 5);
      SELFTEST_CHECK_EQ(strcmp(v, "green"), 0);
      SELFTEST_CHECK_EQ(xset("/jt/x/b", "user.gone", "z", 1, 0), 0);
      SELFTEST_CHECK_EQ(xset("/jt/x/b", "user.gone", nullptr, 0, 0), 0);
      SELFTEST_CHECK_EQ(xget("/jt/x/b", "user.gone", v, sizeof(v)), -ENODATA);
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-xattr", "/jt/x", MS_RDONLY), 0);
    scope_exit unmount([&] { (void)umount("/jt/x"); });
    char v[16];
    SELFTEST_CHECK_EQ(xget("/jt/x/a", "user.color", v, sizeof(v)), 5);
    SELFTEST_CHECK_EQ(strcmp(v, "green"), 0);
    SELFTEST_CHECK_EQ(xlisted("/jt/x/a", "user.color"), 1);
    SELFTEST_CHECK_EQ(xget("/jt/x/b", "user.color", v, sizeof(v)), 4);
    SELFTEST_CHECK_EQ(strcmp(v, "blue"), 0);
    SELFTEST_CHECK_EQ(xget("/jt/x/b", "user.gone", v, sizeof(v)), -ENODATA);
    SELFTEST_CHECK_EQ(xget("/jt/x/a", "trusted.t", v, sizeof(v)), 1);
  }
  return 0;
}

namespace {

bool value_is(const char *p, const char *name, const char *want) {
  char v[16];
  return xget(p, name, v, sizeof(v)) == static_cast<ssize_t>(strlen(want)) && !strcmp(v, want);
}

}  // namespace

namespace {

// With every sequence number used at dir (its file xt holds user.a) and the
// collector thread ended: collecting the block that holds the reference of
// user.a moves it with its own number and takes none; then, with the flash
// filled and a file removed so that a reservation would collect first, a
// change that has no number makes no flash operation.
int top_moves_and_reservations(const char *dir, ram_flash *r) {
  jffs2_sb_info *c = sb_info_at(dir);
  SELFTEST_CHECK(c && c->gc_task);
  send_sig(SIGKILL, c->gc_task, 1);
  for (int i = 0; i < 100 && c->gc_task; i++)
    msleep(10);
  SELFTEST_CHECK(!c->gc_task);
  char p[48];
  snprintf(p, sizeof(p), "%s/xt", dir);
  path pa;
  SELFTEST_CHECK_EQ(kern_path(p, 0, &pa), 0);
  jffs2_inode_cache *ic = JFFS2_INODE_INFO(pa.dentry->d_inode)->inocache;
  path_put(&pa);
  jffs2_xattr_ref *ref = nullptr;
  for (jffs2_xattr_ref *x = ic->xref; x; x = x->next) {
    if (x->xd->xname && !strcmp(x->xd->xname, "a"))
      ref = x;
  }
  SELFTEST_CHECK(ref);
  const u32 xseqno = ref->xseqno, highest = c->highest_xseqno;
  const u32 was = ref_offset(ref->node) / c->sector_size;
  jffs2_eraseblock *jeb = &c->blocks[was];
  // Data until the next block is another one.
  snprintf(p, sizeof(p), "%s/pad", dir);
  for (u32 size = 16384; jeb == c->nextblock && size <= 1048576; size *= 2)
    SELFTEST_CHECK(fill_file(p, 1, size) >= static_cast<long>(size));
  SELFTEST_CHECK(jeb != c->nextblock);
  {
    mutex_guard alloc(&c->alloc_sem);
    if (c->gcblock != jeb) {
      if (c->gcblock)
        list_add_tail(&c->gcblock->list, &c->dirty_list);
      list_del(&jeb->list);
      c->gcblock = jeb;
      jeb->gc_node = jeb->first_node;
    }
  }
  for (int i = 0; i < 2000 && c->gcblock == jeb; i++)
    SELFTEST_CHECK_EQ(jffs2_garbage_collect_pass(c), 0);
  SELFTEST_CHECK(ref_offset(ref->node) / c->sector_size != was);
  SELFTEST_CHECK_EQ(ref->xseqno, xseqno);
  SELFTEST_CHECK_EQ(c->highest_xseqno, highest);

  snprintf(p, sizeof(p), "%s/pad", dir);
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(sys_unlink(p), 0);
  for (int i = 0; i < 100 && (!list_empty(&c->erase_pending_list) || !list_empty(&c->erase_complete_list)); i++)
    SELFTEST_CHECK_EQ(jffs2_garbage_collect_pass(c), 0);
  // Two files written a page each in turn until the flash is full, one of
  // them removed: the blocks are left half dirty, none erasable. A third
  // file then takes free blocks until a reservation would collect first.
  static u8 page[4096];
  file *f[3];
  loff_t pos[3] = {};
  for (int i = 0; i < 3; i++) {
    snprintf(p, sizeof(p), "%s/fill%d", dir, i);
    f[i] = filp_open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    SELFTEST_CHECK(!IS_ERR(f[i]));
  }
  u32 noise = 1;  // bytes that do not compress
  auto put = [&](int i) {
    for (u32 b = 0; b < sizeof(page); b++) {
      noise = noise * 1103515245 + 12345;
      page[b] = static_cast<u8>(noise >> 24);
    }
    return kernel_write(f[i], page, sizeof(page), &pos[i]) == static_cast<ssize_t>(sizeof(page));
  };
  while (put(0) && put(1)) {
  }
  snprintf(p, sizeof(p), "%s/fill1", dir);
  filp_close(f[1], nullptr);
  flush_delayed_fput();  // the inode goes with its last reference
  SELFTEST_CHECK_EQ(sys_unlink(p), 0);
  // Blocks waiting for their erase count as free for a reservation but not
  // as dirt to collect: erased first.
  for (int i = 0; i < 100 && (!list_empty(&c->erase_pending_list) || !list_empty(&c->erase_complete_list)); i++)
    SELFTEST_CHECK_EQ(jffs2_garbage_collect_pass(c), 0);
  while (c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_write && put(2)) {
  }
  filp_close(f[0], nullptr);
  filp_close(f[2], nullptr);
  SELFTEST_CHECK(c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_write);
  SELFTEST_CHECK(!c->nr_erasing_blocks && c->dirty_size >= c->nospc_dirty_size);
  snprintf(p, sizeof(p), "%s/xt", dir);
  const int programs = r->programs;
  SELFTEST_CHECK_EQ(xset(p, "user.c", "C", 1, 0), -ENOSPC);
  SELFTEST_CHECK_EQ(xset(p, "user.a", "X", 1, XATTR_REPLACE), -ENOSPC);
  SELFTEST_CHECK_EQ(r->programs, programs);
  return 0;
}

}  // namespace

// Attribute numbers at the top, from a file laid on the flash with
// user.a=OLD: the changes that take the numbers left work and keep their
// values across a mount; past them every change that needs a number fails
// with ENOSPC and leaves the flash as it was. Sequence numbers: the highest
// on the flash is 0xFFFFFFFA, so two changes are left. Datum ids: the
// highest is 0xFFFFFFFE, so one new datum is left, and a removal (which
// needs no datum) still works.
ZAVIK_SELFTEST(jffs2_xattr_top, selftest_stage::late) {
  static const struct {
    u32 xid, xseqno;
    bool seq_top;  // the sequence numbers run out first, else the ids
  } CASES[] = {{7, 0xFFFFFFFA, true}, {0xFFFFFFFE, 2, false}};
  for (const auto &cs : CASES) {
    ram_flash *r = flash_with("jt-xtop", {"e64", flash_kind::nor, 65536}, 12);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    const u32 blk = erased_block(r);
    SELFTEST_CHECK(blk);
    lay_named_inode(r->data + blk, 500, "xt");
    const u32 laid = 12 + sizeof(jffs2_raw_inode) + PAD(sizeof(jffs2_raw_dirent) + 2);
    (void)jffs2_test_xattr(r->data + blk + laid, cs.xid, "a", "OLD", 500, cs.xseqno);
    {
      SELFTEST_CHECK_EQ(mount_at("jt-xtop", "/jt/xtop", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/xtop"); });
      SELFTEST_CHECK(settle("/jt/xtop"));
      SELFTEST_CHECK(value_is("/jt/xtop/xt", "user.a", "OLD"));
      u8 *before = static_cast<u8 *>(vmalloc(static_cast<size_t>(r->mtd.size)));
      SELFTEST_CHECK(before);
      scope_exit free_before([&] { vfree(before); });
      if (cs.seq_top) {
        // The replace leaves the node of OLD binding: a removal now needs
        // two numbers, one for that node's deletion record, and one is left.
        SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.a", "NEW", 3, XATTR_REPLACE), 0);
        memcpy(before, r->data, r->mtd.size);
        const int programs = r->programs;
        SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.a", nullptr, 0, 0), -ENOSPC);
        SELFTEST_CHECK_EQ(r->programs, programs);
        SELFTEST_CHECK_EQ(memcmp(before, r->data, r->mtd.size), 0);
        SELFTEST_CHECK(value_is("/jt/xtop/xt", "user.a", "NEW"));
      }
      SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.b", "B", 1, 0), 0);
      memcpy(before, r->data, r->mtd.size);
      const int programs = r->programs;
      SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.a", "X", 1, XATTR_REPLACE), -ENOSPC);
      SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.c", "C", 1, 0), -ENOSPC);
      if (cs.seq_top)
        SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.b", nullptr, 0, 0), -ENOSPC);
      SELFTEST_CHECK_EQ(r->programs, programs);
      SELFTEST_CHECK_EQ(memcmp(before, r->data, r->mtd.size), 0);
      if (!cs.seq_top)
        SELFTEST_CHECK_EQ(xset("/jt/xtop/xt", "user.a", nullptr, 0, 0), 0);
      else if (top_moves_and_reservations("/jt/xtop", r))
        return 1;
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-xtop", "/jt/xtop", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/xtop"); });
    char v[16];
    if (cs.seq_top)
      SELFTEST_CHECK(value_is("/jt/xtop/xt", "user.a", "NEW"));
    else
      SELFTEST_CHECK_EQ(xget("/jt/xtop/xt", "user.a", v, sizeof(v)), -ENODATA);
    SELFTEST_CHECK(value_is("/jt/xtop/xt", "user.b", "B"));
    SELFTEST_CHECK_EQ(xget("/jt/xtop/xt", "user.c", v, sizeof(v)), -ENODATA);
  }
  return 0;
}

namespace {

struct xstep {
  const char *file, *name, *value;  // value NULL: remove
};

// Runs steps under /jt/xrm (files a and b exist): 0, or the failing step.
int run_xsteps(const xstep *steps, int n) {
  char p[32];
  for (int i = 0; i < n; i++) {
    snprintf(p, sizeof(p), "/jt/xrm/%s", steps[i].file);
    const char *v = steps[i].value;
    if (xset(p, steps[i].name, v, v ? strlen(v) : 0, 0))
      return i + 1;
  }
  return 0;
}

// Whether every expectation holds (value NULL: no such attribute), each
// name listed at most once.
bool xsteps_hold(const char *what, const xstep *want, int n) {
  char p[32], v[16] = "";
  for (int i = 0; i < n; i++) {
    snprintf(p, sizeof(p), "/jt/xrm/%s", want[i].file);
    const ssize_t got = xget(p, want[i].name, v, sizeof(v));
    const bool ok = want[i].value ? got == static_cast<ssize_t>(strlen(want[i].value)) && !strcmp(v, want[i].value)
                                  : got == -ENODATA && !xlisted(p, want[i].name);
    if (!ok) {
      selftest_fail("%s: %s %s reads \"%s\" (%zd), wanted %s", what, p, want[i].name, v, got,
                    want[i].value ? want[i].value : "none");
      return false;
    }
  }
  return true;
}

}  // namespace

// A replace deletes the old reference in memory only: its node stays on the
// flash. After a removal and a new mount no older value may come back, on
// NOR and NAND: a removal after one or two replaces, a value set after a
// removal, a pair shared with another file taken back while an older
// reference to it is dead, and two live references of one name laid on the
// flash (an interrupted replace) removed. A power cut in any operation of
// a removal after two replaces leaves the last value or none.
ZAVIK_SELFTEST(jffs2_xattr_removed, selftest_stage::late) {
  static const image IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  static const struct {
    xstep steps[6];
    xstep want[3];
  } CASES[] = {
      {{{"a", "user.c", "A"}, {"a", "user.c", "B"}, {"a", "user.c", nullptr}}, {{"a", "user.c", nullptr}}},
      {{{"a", "user.c", "A"}, {"a", "user.c", "B"}, {"a", "user.c", "C"}, {"a", "user.c", nullptr}},
       {{"a", "user.c", nullptr}}},
      {{{"a", "user.c", "A"}, {"a", "user.c", "B"}, {"a", "user.c", "C"}}, {{"a", "user.c", "C"}}},
      {{{"a", "user.c", "A"}, {"a", "user.c", "B"}, {"a", "user.c", nullptr}, {"a", "user.c", "D"}},
       {{"a", "user.c", "D"}}},
      {{{"a", "user.c", "X"},
        {"b", "user.c", "X"},
        {"a", "user.c", "Y"},
        {"a", "user.c", "X"},
        {"a", "user.d", "Z"},
        {"a", "user.d", nullptr}},
       {{"a", "user.c", "X"}, {"b", "user.c", "X"}, {"a", "user.d", nullptr}}},
  };
  static const u8 one[1] = {1};
  for (const image &im : IMAGES) {
    for (const auto &cs : CASES) {
      const int nsteps = static_cast<int>(sizeof(cs.steps) / sizeof(cs.steps[0]));
      const int nwant = static_cast<int>(sizeof(cs.want) / sizeof(cs.want[0]));
      int n = 0, w = 0;
      while (n < nsteps && cs.steps[n].file)
        n++;
      while (w < nwant && cs.want[w].file)
        w++;
      ram_flash *r = flash_with("jt-xrm", im, 16);
      SELFTEST_CHECK(r);
      scope_exit drop([&] { ram_flash_remove(r); });
      {
        SELFTEST_CHECK_EQ(mount_at("jt-xrm", "/jt/xrm", 0), 0);
        scope_exit unmount([&] { (void)umount("/jt/xrm"); });
        SELFTEST_CHECK_EQ(write_at("/jt/xrm/a", one, 1, 0), 0);
        SELFTEST_CHECK_EQ(write_at("/jt/xrm/b", one, 1, 0), 0);
        SELFTEST_CHECK_EQ(run_xsteps(cs.steps, n), 0);
        SELFTEST_CHECK(xsteps_hold(im.file, cs.want, w));
      }
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
      SELFTEST_CHECK_EQ(mount_at("jt-xrm", "/jt/xrm", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/xrm"); });
      SELFTEST_CHECK(xsteps_hold(im.file, cs.want, w));
    }
  }

  // Two live references of user.a laid on the flash, the newer one NEW.
  {
    ram_flash *r = flash_with("jt-xrm", {"e64", flash_kind::nor, 65536}, 12);
    SELFTEST_CHECK(r);
    scope_exit drop([&] { ram_flash_remove(r); });
    const u32 blk = erased_block(r);
    SELFTEST_CHECK(blk);
    lay_named_inode(r->data + blk, 500, "xr");
    u32 laid = 12 + sizeof(jffs2_raw_inode) + PAD(sizeof(jffs2_raw_dirent) + 2);
    laid += jffs2_test_xattr(r->data + blk + laid, 7, "a", "OLD", 500, 2);
    (void)jffs2_test_xattr(r->data + blk + laid, 8, "a", "NEW", 500, 4);
    static const xstep want_new[] = {{"xr", "user.a", "NEW"}}, want_none[] = {{"xr", "user.a", nullptr}};
    {
      SELFTEST_CHECK_EQ(mount_at("jt-xrm", "/jt/xrm", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/xrm"); });
      SELFTEST_CHECK(xsteps_hold("laid", want_new, 1));
      SELFTEST_CHECK_EQ(xset("/jt/xrm/xr", "user.a", nullptr, 0, 0), 0);
    }
    for (int i = 0; i < 100 && r->mtd.usecount; i++)
      msleep(10);
    SELFTEST_CHECK_EQ(mount_at("jt-xrm", "/jt/xrm", 0), 0);
    scope_exit unmount([&] { (void)umount("/jt/xrm"); });
    SELFTEST_CHECK(xsteps_hold("laid", want_none, 1));
  }

  // Power cuts in the removal after A, B, C (and the fsync that flushes
  // it): the first run, uncut, counts the operations.
  static const xstep three[] = {{"a", "user.c", "A"}, {"a", "user.c", "B"}, {"a", "user.c", "C"}};
  for (const image &im : IMAGES) {
    int total = 0;
    for (int cut = 0; cut <= total; cut++) {
      ram_flash *r = flash_with("jt-xrm", im, 16);
      SELFTEST_CHECK(r);
      scope_exit drop([&] { ram_flash_remove(r); });
      {
        SELFTEST_CHECK_EQ(mount_at("jt-xrm", "/jt/xrm", 0), 0);
        scope_exit unmount([&] { (void)umount("/jt/xrm"); });
        SELFTEST_CHECK(settle("/jt/xrm"));
        SELFTEST_CHECK_EQ(write_at("/jt/xrm/a", one, 1, 0), 0);
        SELFTEST_CHECK_EQ(run_xsteps(three, 3), 0);
        SELFTEST_CHECK_EQ(write_at("/jt/xrm/a", one, 0, 0), 0);
        const int before = r->programs;
        r->cut_at = cut ? before + cut : 0;
        (void)xset("/jt/xrm/a", "user.c", nullptr, 0, 0);
        (void)write_at("/jt/xrm/a", one, 0, 0);
        if (!cut)
          total = r->programs - before;
      }
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
      r->cut_at = 0;
      SELFTEST_CHECK_EQ(mount_at("jt-xrm", "/jt/xrm", 0), 0);
      scope_exit unmount([&] { (void)umount("/jt/xrm"); });
      char v[16];
      const ssize_t got = xget("/jt/xrm/a", "user.c", v, sizeof(v));
      const bool ok = cut ? (got == -ENODATA || (got == 1 && v[0] == 'C')) : got == -ENODATA;
      if (!ok || xlisted("/jt/xrm/a", "user.c") > 1) {
        selftest_fail("%s: cut at operation %d of %d: user.c reads \"%s\" (%zd)", im.file, cut, total, v, got);
        return 1;
      }
    }
    SELFTEST_CHECK(total > 0);
    pr_info("jffs2 xattr removal: %s survived a cut in each of %d operations\n", im.file, total);
  }
  return 0;
}

// Loaded names and values are held to 32768 bytes: past that a load
// unloads cold data down to four fifths, and unloaded values read back
// from the flash.
ZAVIK_SELFTEST(jffs2_xattr_cache, selftest_stage::late) {
  ram_flash *r = flash_with("jt-xc", {"e64", flash_kind::nor, 65536}, 16);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-xc", "/jt/xc", 0), 0);
  scope_exit unmount([&] { (void)umount("/jt/xc"); });
  static const u8 one[1] = {1};
  SELFTEST_CHECK_EQ(write_at("/jt/xc/f", one, 1, 0), 0);
  jffs2_sb_info *c = sb_info_at("/jt/xc");
  SELFTEST_CHECK(c);
  static char val[4000], back[4001];
  constexpr int N = 12;
  u32 peak = 0;
  for (int i = 0; i < N; i++) {
    memset(val, 'a' + i, sizeof(val));
    char name[16];
    snprintf(name, sizeof(name), "user.v%d", i);
    SELFTEST_CHECK_EQ(xset("/jt/xc/f", name, val, sizeof(val), 0), 0);
    if (c->xdatum_mem_usage > peak)
      peak = c->xdatum_mem_usage;
  }
  // A datum is only added when the usage is below the threshold or was
  // just brought down to four fifths of it.
  SELFTEST_CHECK(peak <= 32768 + sizeof(val) + 16);
  SELFTEST_CHECK(c->xdatum_mem_usage < 32768);
  for (int i = 0; i < N; i++) {
    char name[16];
    snprintf(name, sizeof(name), "user.v%d", i);
    SELFTEST_CHECK_EQ(xget("/jt/xc/f", name, back, sizeof(back)), static_cast<ssize_t>(sizeof(val)));
    for (size_t j = 0; j < sizeof(val); j++) {
      if (back[j] != 'a' + i) {
        selftest_fail("value %d byte %zu reads %d", i, j, back[j]);
        return 1;
      }
    }
    SELFTEST_CHECK(c->xdatum_mem_usage <= 32768 + sizeof(val) + 16);
  }
  return 0;
}

namespace {

constexpr u32 KEEP_LEN = 5000;

// Three attribute replaces on /keep, then fill, delete and fill again.
void refill_and_replace_run(const char *dir) {
  char p[64], v[8];
  snprintf(p, sizeof(p), "%s/keep", dir);
  for (int i = 1; i <= 3; i++) {
    snprintf(v, sizeof(v), "v%d", i);
    if (xset(p, "user.k", v, strlen(v), 0))
      return;
  }
  snprintf(p, sizeof(p), "%s/fill", dir);
  for (u32 round = 0; round < 3; round++) {
    if (fill_file(p, round, 1u << 30) <= 0 || sys_unlink(p))
      return;
    flush_delayed_fput();
  }
}

}  // namespace

// Power cut in flash operations spread over a run of attribute replaces and
// fill-delete-refill rounds, on NOR and NAND: every next mount succeeds,
// the file fsynced before the run is whole, and the attribute shows one of
// its values, listed once.
ZAVIK_SELFTEST(jffs2_gc_power_cut, selftest_stage::late) {
  static const image IMAGES[] = {{"e64", flash_kind::nor, 65536}, {"e128n", flash_kind::nand, 131072}};
  constexpr int CUTS = 24;
  for (const image &im : IMAGES) {
    int total = 0, step = 1, cuts = 0;
    for (int cut = 0; cut <= total; cut += step) {
      ram_flash *r = flash_with("jt-gcut", im, im.kind == flash_kind::nor ? 12 : 8);
      SELFTEST_CHECK(r);
      scope_exit drop([&] { ram_flash_remove(r); });
      {
        SELFTEST_CHECK_EQ(mount_at("jt-gcut", "/jt/gcut", 0, "compr=none"), 0);
        scope_exit unmount([&] { (void)umount("/jt/gcut"); });
        SELFTEST_CHECK(settle("/jt/gcut"));
        static u8 keep[KEEP_LEN];
        for (u32 i = 0; i < KEEP_LEN; i++)
          keep[i] = static_cast<u8>(wpattern(i) + 9);
        SELFTEST_CHECK_EQ(write_at("/jt/gcut/keep", keep, KEEP_LEN, 0), 0);
        SELFTEST_CHECK_EQ(xset("/jt/gcut/keep", "user.k", "v0", 2, 0), 0);
        SELFTEST_CHECK_EQ(write_at("/jt/gcut/keep", keep, 0, 0), 0);
        const int before = r->programs;
        r->cut_at = cut ? before + cut : 0;
        refill_and_replace_run("/jt/gcut");
        if (!cut) {
          // The first run counts the operations of a whole run.
          total = r->programs - before;
          SELFTEST_CHECK(total > CUTS);
          step = total / CUTS;
        }
      }
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
      r->cut_at = 0;
      if (!cut)
        continue;
      cuts++;
      const long m = mount_at("jt-gcut", "/jt/gcut", 0);
      if (m) {
        selftest_fail("%s: cut at operation %d of %d: the next mount fails with %ld", im.file, cut, total, m);
        return 1;
      }
      char v[8];
      static u8 back[KEEP_LEN];
      const bool keep_ok = read_at("/jt/gcut/keep", back, KEEP_LEN, 0) == KEEP_LEN;
      bool same = keep_ok;
      for (u32 i = 0; same && i < KEEP_LEN; i++)
        same = back[i] == static_cast<u8>(wpattern(i) + 9);
      const ssize_t vlen = xget("/jt/gcut/keep", "user.k", v, sizeof(v));
      const int listed = xlisted("/jt/gcut/keep", "user.k");
      (void)umount("/jt/gcut");
      for (int i = 0; i < 100 && r->mtd.usecount; i++)
        msleep(10);
      if (!same || vlen != 2 || v[0] != 'v' || listed != 1) {
        selftest_fail("%s: cut at operation %d of %d: keep %s, user.k \"%s\" (%zd), listed %d times", im.file, cut,
                      total, same ? "whole" : "damaged", v, vlen, listed);
        return 1;
      }
    }
    pr_info("jffs2 gc power cut: %s survived %d cuts spread over %d operations\n", im.file, cuts, total);
  }
  return 0;
}

// Instructions of one collection pass that copies a 4 KiB data node (a
// whole page, copied as it is) out of a full block.
ZAVIK_SELFTEST(jffs2_gc_bench, selftest_stage::late) {
  ram_flash *r = flash_with("jt-gcb", {"e64", flash_kind::nor, 65536}, 16);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(mount_at("jt-gcb", "/jt/gcb", 0, "compr=none"), 0);
  scope_exit unmount([&] { (void)umount("/jt/gcb"); });
  // More than a block of data, so that the first node's block is closed.
  SELFTEST_CHECK(fill_file("/jt/gcb/f", 3, 80 * 1024) == 80 * 1024);
  SELFTEST_CHECK(settle("/jt/gcb"));
  jffs2_sb_info *c = sb_info_at("/jt/gcb");
  SELFTEST_CHECK(c && c->gc_task);
  send_sig(SIGKILL, c->gc_task, 1);
  for (int i = 0; i < 100 && c->gc_task; i++)
    msleep(10);
  SELFTEST_CHECK(!c->gc_task);
  path fp;
  SELFTEST_CHECK_EQ(kern_path("/jt/gcb/f", 0, &fp), 0);
  jffs2_inode_info *f = JFFS2_INODE_INFO(fp.dentry->d_inode);
  jffs2_node_frag *frag = frag_first(&f->fragtree);
  jffs2_raw_node_ref *raw = frag && frag->node ? frag->node->raw : nullptr;
  SELFTEST_CHECK(raw && ref_flags(raw) == REF_PRISTINE);
  jffs2_eraseblock *jeb = &c->blocks[ref_offset(raw) / c->sector_size];
  SELFTEST_CHECK(jeb != c->nextblock);
  // That block is the one to collect, from that node on.
  if (c->gcblock)
    list_add_tail(&c->gcblock->list, &c->dirty_list);
  list_del(&jeb->list);
  c->gcblock = jeb;
  jeb->gc_node = raw;
  write_c0_perfctl0((1u << 5) | 0xf);
  const u32 t0 = read_c0_perfcnt0();
  const int ret = jffs2_garbage_collect_pass(c);
  const u32 insns = read_c0_perfcnt0() - t0;
  const bool moved = ref_obsolete(raw) && frag->node->raw != raw;
  path_put(&fp);
  SELFTEST_CHECK_EQ(ret, 0);
  SELFTEST_CHECK(moved);
  SELFTEST_CHECK(file_is("/jt/gcb/f", 3, 80 * 1024));
  pr_info("jffs2 bench: collection pass moving one 4 KiB data node %u instructions\n", insns);
  return 0;
}

}  // namespace zavik

namespace zavik {

namespace {

// The names a walk listed (the dots left out), each with its count.
struct walk_seen {
  static constexpr int ROOM = 160;
  char name[ROOM][8];
  int times[ROOM];
  int n;

  int count(const char *s) const {
    for (int i = 0; i < n; i++) {
      if (!strcmp(name[i], s))
        return times[i];
    }
    return 0;
  }
  void add(const char *s) {
    for (int i = 0; i < n; i++) {
      if (!strcmp(name[i], s)) {
        times[i]++;
        return;
      }
    }
    if (n < ROOM) {
      (void)strscpy(name[n], s, sizeof(name[n]));
      times[n++] = 1;
    }
  }
};

// One record of a getdents64 call: its name and the position after it.
struct walk_rec {
  char name[8];
  s64 off;
};

// One getdents64 call into a buffer of room bytes (a few entries): its
// records go to out (at most out_room), the names also to seen. The number
// of records, or the call's error. A position beyond what a 32-bit offset
// holds is an error.
long walk_step(long fd, u32 room, walk_seen *seen, walk_rec *out, int out_room) {
  u8 buf[512];
  const long got = sys_getdents64(static_cast<unsigned>(fd), buf, room < sizeof(buf) ? room : sizeof(buf));
  if (got < 0)
    return got;
  int n = 0;
  for (long at = 0; at + 19 < got;) {
    const u8 *rec = buf + at;
    const u16 reclen = static_cast<u16>((rec[16] << 8) | rec[17]);
    s64 off;
    memcpy(&off, rec + 8, sizeof(off));
    if (!reclen || off < 0 || off > 0x7fffffff)
      return -ERANGE;
    const char *nm = reinterpret_cast<const char *>(rec + 19);
    if (strcmp(nm, ".") && strcmp(nm, "..")) {
      seen->add(nm);
      if (n < out_room) {
        (void)strscpy(out[n].name, nm, sizeof(out[n].name));
        out[n].off = off;
      }
      n++;
    }
    at += reclen;
  }
  return n;
}

// A whole walk of dir in calls of ten records: 0 or the first error.
long walk_all(const char *dir, walk_seen *seen) {
  const long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0)
    return fd;
  walk_rec got[10];
  long n;
  while ((n = walk_step(fd, 10 * 24, seen, got, 10)) > 0) {
  }
  (void)sys_close(static_cast<unsigned>(fd));
  return n;
}

// Deletion entries in the list of directory dir.
int deletion_entries(const char *dir) {
  path pa;
  if (kern_path(dir, 0, &pa))
    return -1;
  jffs2_inode_info *f = JFFS2_INODE_INFO(pa.dentry->d_inode);
  int n = 0;
  {
    mutex_guard sem(&f->sem);
    for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
      n += !fd->ino;
  }
  path_put(&pa);
  return n;
}

// Makes the block that holds dir's first deletion entry the one to
// collect and runs passes until it is collected; the deletion entries
// dropped.
int collect_deletions(jffs2_sb_info *c, const char *dir) {
  path pa;
  if (kern_path(dir, 0, &pa))
    return -1;
  jffs2_inode_info *f = JFFS2_INODE_INFO(pa.dentry->d_inode);
  jffs2_eraseblock *jeb = nullptr;
  {
    mutex_guard sem(&f->sem);
    for (jffs2_full_dirent *fd = f->dents; fd && !jeb; fd = fd->next) {
      if (!fd->ino && fd->raw)
        jeb = &c->blocks[ref_offset(fd->raw) / c->sector_size];
    }
  }
  path_put(&pa);
  const int before = deletion_entries(dir);
  if (!jeb || jeb == c->nextblock)
    return -1;
  {
    mutex_guard alloc(&c->alloc_sem);
    if (c->gcblock != jeb) {
      if (c->gcblock)
        list_add_tail(&c->gcblock->list, &c->dirty_list);
      list_del(&jeb->list);
      c->gcblock = jeb;
      jeb->gc_node = jeb->first_node;
    }
  }
  for (int i = 0; i < 2000 && c->gcblock == jeb; i++) {
    if (jffs2_garbage_collect_pass(c) && c->gcblock == jeb)
      return -1;
  }
  return before - deletion_entries(dir);
}

// A mount whose collector runs only when the test says so (after its
// first pending work when settled).
jffs2_sb_info *quiet_mount(const char *mtd, const char *dir, bool settled) {
  if (mount_at(mtd, dir, 0, "compr=none") || (settled && !settle(dir)))
    return nullptr;
  jffs2_sb_info *c = sb_info_at(dir);
  if (!c || !c->gc_task)
    return nullptr;
  send_sig(SIGKILL, c->gc_task, 1);
  for (int i = 0; i < 100 && c->gc_task; i++)
    msleep(10);
  return c->gc_task ? nullptr : c;
}

long touch(const char *path) {
  const long fd = sys_open(path, O_CREAT | O_WRONLY, 0644);
  if (fd < 0)
    return fd;
  return sys_close(static_cast<unsigned>(fd));
}

}  // namespace

// A walk right after a mount that reads a few entries per getdents64 call,
// with the collector dropping deletion entries that lie before its
// position between two calls, lists every live name once, and a position
// it was given earlier still leads to the same entry. A walk that unlinks
// and creates names as it goes lists every name it started with once and
// nothing twice. Positions stay within 32-bit offsets.
ZAVIK_SELFTEST(jffs2_walk, selftest_stage::late) {
  ram_flash *r = flash_with("jt-walk", {"e64", flash_kind::nor, 65536}, 16);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  jffs2_sb_info *c = quiet_mount("jt-walk", "/jt/walk", true);
  scope_exit unmount([&] { (void)umount("/jt/walk"); });
  SELFTEST_CHECK(c);
  constexpr int NAMES = 60;
  char p[64];
  SELFTEST_CHECK_EQ(sys_mkdir("/jt/walk/gc", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/jt/walk/own", 0755), 0);
  for (int i = 0; i < NAMES; i++) {
    snprintf(p, sizeof(p), "/jt/walk/gc/w%02d", i);
    SELFTEST_CHECK_EQ(touch(p), 0);
    snprintf(p, sizeof(p), "/jt/walk/own/w%02d", i);
    SELFTEST_CHECK_EQ(touch(p), 0);
  }
  // Every other name of gc/ leaves a deletion entry.
  for (int i = 1; i < NAMES; i += 2) {
    snprintf(p, sizeof(p), "/jt/walk/gc/w%02d", i);
    SELFTEST_CHECK_EQ(sys_unlink(p), 0);
  }
  // Data past the end of the block, so that the entries' block is closed.
  SELFTEST_CHECK(fill_file("/jt/walk/pad", 1, 80 * 1024) == 80 * 1024);
  // The walks start right after a mount, over entries read from the flash.
  SELFTEST_CHECK_EQ(umount("/jt/walk"), 0);
  for (int i = 0; i < 100 && r->mtd.usecount; i++)
    msleep(10);
  c = quiet_mount("jt-walk", "/jt/walk", false);
  SELFTEST_CHECK(c);
  SELFTEST_CHECK_EQ(deletion_entries("/jt/walk/gc"), NAMES / 2);

  // Ten records a call: the dots and eight names in the first.
  constexpr u32 ROOM = 10 * 24;
  {
    static walk_seen seen;
    seen = {};
    walk_rec first[10];
    const long fd = sys_open("/jt/walk/gc", O_RDONLY | O_DIRECTORY, 0);
    SELFTEST_CHECK(fd >= 0);
    scope_exit close_fd([&] { (void)sys_close(static_cast<unsigned>(fd)); });
    const long n0 = walk_step(fd, ROOM, &seen, first, 10);
    SELFTEST_CHECK_EQ(n0, 8);
    const int dropped = collect_deletions(c, "/jt/walk/gc");
    SELFTEST_CHECK(dropped > 0);
    walk_rec rest[10];
    long n;
    while ((n = walk_step(fd, ROOM, &seen, rest, 10)) > 0) {
    }
    SELFTEST_CHECK_EQ(n, 0);
    for (int i = 0; i < NAMES; i++) {
      snprintf(p, sizeof(p), "w%02d", i);
      if (seen.count(p) != (i % 2 ? 0 : 1)) {
        selftest_fail("gc/%s listed %d times with %d deletion entries dropped during the walk", p, seen.count(p),
                      dropped);
        return 1;
      }
    }
    // Back to the position after the third name: the fourth comes next.
    SELFTEST_CHECK_EQ(sys_lseek(static_cast<unsigned>(fd), static_cast<long>(first[2].off), 0), first[2].off);
    SELFTEST_CHECK_EQ(walk_step(fd, ROOM, &seen, rest, 10), 10);
    SELFTEST_CHECK_EQ(strcmp(rest[0].name, first[3].name), 0);
    // And to 1: ".." then the first name.
    SELFTEST_CHECK_EQ(sys_lseek(static_cast<unsigned>(fd), 1, 0), 1);
    SELFTEST_CHECK_EQ(walk_step(fd, ROOM, &seen, rest, 10), 9);
    SELFTEST_CHECK_EQ(strcmp(rest[0].name, first[0].name), 0);
  }
  {
    // After each call the walker unlinks the first name it read and
    // creates two.
    static walk_seen seen;
    seen = {};
    const long fd = sys_open("/jt/walk/own", O_RDONLY | O_DIRECTORY, 0);
    SELFTEST_CHECK(fd >= 0);
    scope_exit close_fd([&] { (void)sys_close(static_cast<unsigned>(fd)); });
    walk_rec got[10];
    long n;
    int made = 0;
    while ((n = walk_step(fd, ROOM, &seen, got, 10)) > 0) {
      snprintf(p, sizeof(p), "/jt/walk/own/%s", got[0].name);
      SELFTEST_CHECK_EQ(sys_unlink(p), 0);
      for (int k = 0; k < 2 && made < 40; k++, made++) {
        snprintf(p, sizeof(p), "/jt/walk/own/x%02d", made);
        SELFTEST_CHECK_EQ(touch(p), 0);
      }
    }
    SELFTEST_CHECK_EQ(n, 0);
    for (int i = 0; i < seen.n; i++) {
      if (seen.times[i] != 1 || (seen.name[i][0] != 'w' && seen.name[i][0] != 'x')) {
        selftest_fail("own/%s listed %d times", seen.name[i], seen.times[i]);
        return 1;
      }
    }
    for (int i = 0; i < NAMES; i++) {
      snprintf(p, sizeof(p), "w%02d", i);
      if (seen.count(p) != 1) {
        selftest_fail("own/%s listed %d times", p, seen.count(p));
        return 1;
      }
    }
  }
  {
    // A name at the last position (the one after it still fits a 32-bit
    // offset), then one more, which numbers the list afresh: each name
    // listed once.
    path pa;
    SELFTEST_CHECK_EQ(kern_path("/jt/walk/own", 0, &pa), 0);
    jffs2_inode_info *f = JFFS2_INODE_INFO(pa.dentry->d_inode);
    scope_exit put([&] { path_put(&pa); });
    {
      mutex_guard sem(&f->sem);
      f->next_pos = JFFS2_LAST_DENT_POS;
    }
    for (int i = 0; i < 2; i++) {
      snprintf(p, sizeof(p), "/jt/walk/own/y%d", i);
      SELFTEST_CHECK_EQ(touch(p), 0);
      static walk_seen seen;
      seen = {};
      SELFTEST_CHECK_EQ(walk_all("/jt/walk/own", &seen), 0);
      for (int k = 0; k < seen.n; k++)
        SELFTEST_CHECK_EQ(seen.times[k], 1);
      SELFTEST_CHECK_EQ(seen.count("y0") + seen.count("y1"), i + 1);
    }
    u32 entries = 0;
    {
      mutex_guard sem(&f->sem);
      for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
        entries++;
    }
    SELFTEST_CHECK_EQ(f->next_pos, JFFS2_FIRST_DENT_POS + entries);
  }
  return 0;
}

}  // namespace zavik
