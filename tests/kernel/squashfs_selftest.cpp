// Self-tests of the "squashfs" file system on the test image's RAM disk.
// The images come from the host's mksquashfs in an external initial file
// system (under /sqfs, with a manifest of what each holds; see
// tests/boot/make_squashfs_images.py): a whole tree compared entry by entry
// at several block sizes, a large sparse file read backwards, the mount's
// refusals on patched superblocks, damaged directories, ids and fragment
// indexes, and file handles.
#include <zavik/crc32.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/exportfs.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/vmalloc.h>

#include "../../fs/squashfs/squashfs.h"
#include "fs_manifest.h"
#include "ramdisk.h"
#include "user_program.h"

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);

namespace {

constexpr unsigned long MS_RDONLY = 0x1, MS_REMOUNT = 0x20;
constexpr u32 STATX_BASIC_STATS = 0x7ff;

// A RAM disk named name holding the bytes of img, with a node at /sqt/NAME.
test_ramdisk *disk_with(const char *name, const u8 *img, size_t size) {
  const u64 sectors = (size + 511) >> 9;
  test_ramdisk *rd = ramdisk_create(name, sectors, sectors, 1);
  if (!rd)
    return nullptr;
  memcpy(rd->data, img, size);
  char node[64];
  snprintf(node, sizeof(node), "/sqt/%s", name);
  (void)sys_mkdir("/sqt", 0755);
  (void)sys_unlink(node);
  if (sys_mknod(node, S_IFBLK | 0600, new_encode_dev(disk_devt(rd->disk))) != 0) {
    ramdisk_destroy(rd);
    return nullptr;
  }
  return rd;
}

// Mounts /sqt/NAME at dir through the mount call.
long mount_at(const char *name, const char *dir, unsigned long flags) {
  char node[64];
  snprintf(node, sizeof(node), "/sqt/%s", name);
  (void)sys_mkdir(dir, 0755);
  return sys_mount(const_cast<char *>(node), const_cast<char *>(dir), const_cast<char *>("squashfs"), flags, nullptr);
}

long umount(const char *dir) {
  flush_delayed_fput();
  return sys_umount(const_cast<char *>(dir), 0);
}

// A probing mount of /sqt/NAME without a mount point: 0 when it mounted
// (and was let go again), else its error.
long probe(const char *name, int flags) {
  char node[64];
  snprintf(node, sizeof(node), "/sqt/%s", name);
  file_system_type *type = get_fs_type("squashfs");
  if (!type)
    return -ENODEV;
  vfsmount *m = vfs_kern_mount(type, flags, node, nullptr);
  put_filesystem(type);
  if (IS_ERR(m))
    return PTR_ERR(m);
  mntput(m);
  return 0;
}

// Mounts /sqfs/NAME.img from a RAM disk at /sqt/m-NAME; returns the disk.
test_ramdisk *mount_image(const char *name, char *dir, size_t room) {
  char file[64];
  snprintf(file, sizeof(file), "/sqfs/%s.img", name);
  size_t size;
  u8 *img = load(file, &size);
  if (!img)
    return nullptr;
  test_ramdisk *rd = disk_with(name, img, size);
  vfree(img);
  if (!rd)
    return nullptr;
  snprintf(dir, room, "/sqt/m-%s", name);
  const long err = mount_at(name, dir, MS_RDONLY);
  if (err) {
    selftest_fail("mount %s: %ld", name, err);
    ramdisk_destroy(rd);
    return nullptr;
  }
  return rd;
}

int accept_any(void *, dentry *) { return 1; }

constexpr u32 OUT_OF_RANGE[] = {0, 100000, 0x80000000};
const char *const TREE_IMAGES[] = {"main", "b4k", "b1m", "plain"};
constexpr int HOLES[] = {1, 2046, 2049, 3999, 4095, 4999, 5998};
constexpr int DATA_BLOCKS[] = {0, 2047, 2048, 4000, 4096, 5000, 5999};

// File handles of a mounted tree: a file's handle with its parent decodes
// to the file, and one naming an inode number outside 1 to the count is
// stale.
int check_handles(const char *dir) {
  char p[128];
  snprintf(p, sizeof(p), "%s/sub/deeper/file", dir);
  path fp;
  SELFTEST_CHECK_EQ(kern_path(p, 0, &fp), 0);
  scope_exit put_fp([&] { path_put(&fp); });
  u32 fh[8];
  int len = 8;
  SELFTEST_CHECK_EQ(exportfs_encode_fh(fp.dentry, fh, &len, 1), FILEID_INO32_GEN_PARENT);
  SELFTEST_CHECK_EQ(len, 4);
  dentry *d = exportfs_decode_fh(fp.mnt, reinterpret_cast<fid *>(fh), len, FILEID_INO32_GEN_PARENT, accept_any,
                                 nullptr);
  SELFTEST_CHECK(!IS_ERR(d));
  SELFTEST_CHECK(d->d_inode == fp.dentry->d_inode);
  dput(d);
  // The parent's word names the directory "deeper".
  u32 bad[4] = {fh[2], 0, fh[2], 0};
  d = exportfs_decode_fh(fp.mnt, reinterpret_cast<fid *>(bad), 2, FILEID_INO32_GEN, accept_any, nullptr);
  SELFTEST_CHECK(!IS_ERR(d));
  SELFTEST_CHECK(S_ISDIR(d->d_inode->i_mode));
  dput(d);
  for (u32 ino : OUT_OF_RANGE) {
    bad[0] = ino;
    d = exportfs_decode_fh(fp.mnt, reinterpret_cast<fid *>(bad), 2, FILEID_INO32_GEN, accept_any, nullptr);
    SELFTEST_CHECK(IS_ERR(d));
  }
  return 0;
}

}  // namespace

// The whole tree at 128 KiB blocks with fragments, 4 KiB blocks with tails
// in fragments, 1 MiB blocks without fragments, and with nothing compressed:
// every object as the manifest lists it; then the file system's answers to
// a long name, statfs, a remount and file handles.
ZAVIK_SELFTEST(squashfs_tree, selftest_stage::late) {
  size_t msize;
  u8 *manifest = load("/sqfs/main.manifest", &msize);
  SELFTEST_CHECK(manifest);
  scope_exit free_manifest([&] { vfree(manifest); });
  for (const char *name : TREE_IMAGES) {
    char dir[64];
    test_ramdisk *rd = mount_image(name, dir, sizeof(dir));
    SELFTEST_CHECK(rd);
    scope_exit cleanup([&] {
      (void)umount(dir);
      ramdisk_destroy(rd);
    });
    if (check_manifest(dir, reinterpret_cast<const char *>(manifest), msize, true))
      return 1;

    char p[512];
    const int dl = snprintf(p, sizeof(p), "%s/", dir);
    memset(p + dl, 'n', 257);
    p[dl + 257] = '\0';
    stat_info st;
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -ENAMETOOLONG);
    p[dl + 255] = '\0';
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), 0);

    path root;
    SELFTEST_CHECK_EQ(kern_path(dir, 0, &root), 0);
    statfs_info sf;
    const int sferr = vfs_statfs(&root, &sf);
    path_put(&root);
    SELFTEST_CHECK_EQ(sferr, 0);
    SELFTEST_CHECK_EQ(sf.f_type, 0x73717368);
    SELFTEST_CHECK_EQ(sf.f_namelen, 256);
    SELFTEST_CHECK_EQ(sf.f_bfree, 0);
    SELFTEST_CHECK_EQ(sf.f_files, 719);  // the manifest's 720 objects, one linked twice
    SELFTEST_CHECK_EQ(sf.f_bsize, name[1] == '4' ? 4096 : name[1] == '1' ? 1048576 : 131072);

    // Remounting for writing succeeds but leaves the file system read-only.
    SELFTEST_CHECK_EQ(sys_mount(nullptr, dir, nullptr, MS_REMOUNT, nullptr), 0);
    snprintf(p, sizeof(p), "%s/new", dir);
    SELFTEST_CHECK_EQ(sys_open(p, O_CREAT | O_WRONLY, 0644), -EROFS);

    // Images with an inode lookup table decode handles.
    if (strcmp(name, "plain") != 0 && check_handles(dir))
      return 1;
  }
  return 0;
}

// A file of 6000 4 KiB blocks, nearly all sparse, read a block at a time
// from the last to the first and then forward on a fresh mount: the same
// blocks both ways, the manifest's checksum, zeros in the holes.
ZAVIK_SELFTEST(squashfs_backwards, selftest_stage::late) {
  size_t msize;
  u8 *manifest = load("/sqfs/big.manifest", &msize);
  SELFTEST_CHECK(manifest);
  scope_exit free_manifest([&] { vfree(manifest); });
  // The file's line: "f 2f626967 MODE UID GID NLINK SIZE MTIME CRC -".
  const char *line = strstr(reinterpret_cast<const char *>(manifest), "\nf 2f626967 ");
  SELFTEST_CHECK(line);
  const char *f = line + 1;
  for (int i = 0; i < 8; i++)
    f = strchr(f, ' ') + 1;
  const u32 want_crc = static_cast<u32>(simple_strtoul(f, nullptr, 16));

  constexpr int BLOCKS = 6000;
  u32 *crcs = static_cast<u32 *>(vmalloc(BLOCKS * sizeof(u32)));
  u8 *buf = static_cast<u8 *>(vmalloc(4096));
  SELFTEST_CHECK(crcs && buf);
  scope_exit free_bufs([&] {
    vfree(crcs);
    vfree(buf);
  });
  u8 *zero = static_cast<u8 *>(vzalloc(4096));
  SELFTEST_CHECK(zero);
  const u32 zero_crc = crc32_le(0, zero, 4096);
  vfree(zero);

  for (int pass = 0; pass < 2; pass++) {
    char dir[64];
    test_ramdisk *rd = mount_image("big", dir, sizeof(dir));
    SELFTEST_CHECK(rd);
    scope_exit cleanup([&] {
      (void)umount(dir);
      ramdisk_destroy(rd);
    });
    char p[80];
    snprintf(p, sizeof(p), "%s/big", dir);
    file *fl = filp_open(p, O_RDONLY, 0);
    SELFTEST_CHECK(!IS_ERR(fl));
    scope_exit close_fl([&] { filp_close(fl, nullptr); });
    u32 whole = ~0u;
    for (int i = 0; i < BLOCKS; i++) {
      const int b = pass == 0 ? BLOCKS - 1 - i : i;
      loff_t pos = static_cast<loff_t>(b) * 4096;
      SELFTEST_CHECK_EQ(kernel_read(fl, buf, 4096, &pos), 4096);
      const u32 c = crc32_le(0, buf, 4096);
      if (pass == 0) {
        crcs[b] = c;
      } else {
        if (crcs[b] != c) {
          selftest_fail("block %d differs between the two passes", b);
          return 1;
        }
        whole = crc32_le(whole, buf, 4096);
      }
    }
    if (pass == 1)
      SELFTEST_CHECK_EQ(~whole, want_crc);
  }
  // Data at blocks 0, 2047, 2048, 4000, 4096, 5000 and 5999; holes between.
  for (int b : HOLES)
    SELFTEST_CHECK_EQ(crcs[b], zero_crc);
  for (int b : DATA_BLOCKS)
    SELFTEST_CHECK(crcs[b] != zero_crc);
  return 0;
}

// The cache of block-list positions of that sparse file: reading block
// 4000 caches the point at block 2048 (one slot, one entry); block 5000
// then starts from that point and adds the one at 4096 to the same slot;
// block 100 needs no point and adds none.
ZAVIK_SELFTEST(squashfs_meta_index, selftest_stage::late) {
  char dir[64], p[80];
  test_ramdisk *rd = mount_image("big", dir, sizeof(dir));
  SELFTEST_CHECK(rd);
  scope_exit cleanup([&] {
    (void)umount(dir);
    ramdisk_destroy(rd);
  });
  snprintf(p, sizeof(p), "%s/big", dir);
  file *fl = filp_open(p, O_RDONLY, 0);
  SELFTEST_CHECK(!IS_ERR(fl));
  scope_exit close_fl([&] { filp_close(fl, nullptr); });
  inode *in = file_inode(fl);
  squashfs_sb_info *msblk = squashfs_sb(in->i_sb);
  u8 buf[64];
  // The slots of this file: how many, and the one found.
  auto slots = [&](const meta_index **found) {
    int n = 0;
    for (int i = 0; msblk->meta_index && i < SQUASHFS_META_SLOTS; i++)
      if (msblk->meta_index[i].inode_number == in->i_ino) {
        *found = &msblk->meta_index[i];
        n++;
      }
    return n;
  };
  const meta_index *m = nullptr;
  loff_t pos = 4000ll * 4096;
  SELFTEST_CHECK_EQ(kernel_read(fl, buf, sizeof(buf), &pos), sizeof(buf));
  SELFTEST_CHECK_EQ(slots(&m), 1);
  SELFTEST_CHECK_EQ(m->offset, 1u);
  SELFTEST_CHECK_EQ(m->entries, 1);
  SELFTEST_CHECK_EQ(m->skip, 1);
  SELFTEST_CHECK_EQ(m->locked, 0);
  const u64 at2048 = m->meta_entry[0].data_block;
  SELFTEST_CHECK(at2048 > squashfs_i(in)->start);  // blocks 0 and 2047 hold data
  pos = 5000ll * 4096;
  SELFTEST_CHECK_EQ(kernel_read(fl, buf, sizeof(buf), &pos), sizeof(buf));
  SELFTEST_CHECK_EQ(slots(&m), 1);
  SELFTEST_CHECK_EQ(m->entries, 2);
  SELFTEST_CHECK_EQ(m->meta_entry[0].data_block, at2048);
  SELFTEST_CHECK(m->meta_entry[1].data_block > at2048);  // blocks 2048 and 4000 hold data
  pos = 100ll * 4096;
  SELFTEST_CHECK_EQ(kernel_read(fl, buf, sizeof(buf), &pos), sizeof(buf));
  SELFTEST_CHECK_EQ(slots(&m), 1);
  SELFTEST_CHECK_EQ(m->entries, 2);
  return 0;
}

// Superblocks patched one field at a time, and images the mount refuses or
// takes with reservations; the messages are checked on the console.
ZAVIK_SELFTEST(squashfs_refusals, selftest_stage::late) {
  size_t size;
  u8 *base = load("/sqfs/opts.img", &size);
  SELFTEST_CHECK(base);
  scope_exit free_base([&] { vfree(base); });
  u8 *img = static_cast<u8 *>(vmalloc(size + 4096));
  SELFTEST_CHECK(img);
  scope_exit free_img([&] { vfree(img); });

  struct patch {
    const char *disk;
    unsigned offset, width;
    u64 value;
    int flags;
    long result;
  };
  // The options block starts at 96: its length word, then the dictionary size.
  const patch cases[] = {
      {"sqp-none", 0, 0, 0, 0, 0},                      // unpatched
      {"sqp-minor1", 30, 2, 1, 0, -EINVAL},             // newer: two messages
      {"sqp-major3", 28, 2, 3, 0, -EINVAL},             // older
      {"sqp-magic", 0, 4, 0x12345678, 0, -EINVAL},      // no magic, reported
      {"sqp-silent", 0, 4, 0x12345678, static_cast<int>(SBF_SILENT), -EINVAL},  // no magic, quiet
      {"sqp-bs2048", 12, 4, 2048, 0, -EINVAL},          // below the page size
      {"sqp-bs2m", 12, 4, 2097152, 0, -EINVAL},         // above 1 MiB, no message
      {"sqp-log", 22, 2, 16, 0, -EINVAL},               // log not matching the size
      {"sqp-used", 40, 8, size + 1, 0, -EINVAL},        // bytes used past the device
      {"sqp-root", 32, 8, 8193, 0, -EINVAL},            // root offset past a metadata block
      {"sqp-dict5", 98, 4, 0x00500000, 0, -EIO},        // not 2^n or 2^n + 2^(n+1)
      {"sqp-dict3", 98, 4, 0x00300000, 0, 0},           // 2^20 + 2^21
  };
  for (const patch &c : cases) {
    memcpy(img, base, size);
    for (unsigned i = 0; i < c.width; i++)
      img[c.offset + i] = static_cast<u8>(c.value >> (8 * i));
    test_ramdisk *rd = disk_with(c.disk, img, size);
    SELFTEST_CHECK(rd);
    const long got = probe(c.disk, c.flags);
    ramdisk_destroy(rd);
    if (got != c.result) {
      selftest_fail("%s: mount gave %ld, not %ld", c.disk, got, c.result);
      return 1;
    }
  }
  // The dictionary sizes presume the options block is stored uncompressed.
  SELFTEST_CHECK_EQ(base[97] & 0x80, 0x80);
  // A block device of 1024-byte blocks holding an image of bytes used at
  // its end, plus the images of other compressors and with attributes.
  struct whole {
    const char *name;
    long result;
  };
  const whole images[] = {{"gzip", -EINVAL}, {"lzo", -EINVAL}, {"xattr", 0}};
  for (const whole &w : images) {
    char file[64];
    snprintf(file, sizeof(file), "/sqfs/%s.img", w.name);
    size_t n;
    u8 *data = load(file, &n);
    SELFTEST_CHECK(data);
    test_ramdisk *rd = disk_with(w.name, data, n);
    vfree(data);
    SELFTEST_CHECK(rd);
    const long got = probe(w.name, 0);
    ramdisk_destroy(rd);
    if (got != w.result) {
      selftest_fail("%s: mount gave %ld, not %ld", w.name, got, w.result);
      return 1;
    }
  }
  // Blocks through a branch filter the decoder does not have fail with
  // EIO; the image mounts, and a file stored without the filter reads.
  char dir[64], p[96];
  test_ramdisk *rd = mount_image("bcj", dir, sizeof(dir));
  SELFTEST_CHECK(rd);
  scope_exit cleanup([&] {
    (void)umount(dir);
    ramdisk_destroy(rd);
  });
  snprintf(p, sizeof(p), "%s/calls", dir);
  SELFTEST_CHECK_EQ(first_read(p), -EIO);
  snprintf(p, sizeof(p), "%s/first", dir);
  u32 crc;
  SELFTEST_CHECK(file_crc(p, 4096, 6, &crc));
  SELFTEST_CHECK_EQ(crc, 0xc74ab32au);  // "first\n"
  return 0;
}

// Damage found while reading: a corrupt compressed block fails with EIO
// while the other files read, a listing stops with EIO at an entry of type 8 after
// the entries before it, and an inode whose uid index lies past the id
// table cannot be read while its neighbours can.
ZAVIK_SELFTEST(squashfs_damage, selftest_stage::late) {
  char dir[64], p[96];
  {
    test_ramdisk *rd = mount_image("corrupt", dir, sizeof(dir));
    SELFTEST_CHECK(rd);
    scope_exit cleanup([&] {
      (void)umount(dir);
      ramdisk_destroy(rd);
    });
    snprintf(p, sizeof(p), "%s/z-last", dir);
    SELFTEST_CHECK_EQ(first_read(p), -EIO);
    snprintf(p, sizeof(p), "%s/a-first", dir);
    u32 crc;
    SELFTEST_CHECK(file_crc(p, 4096, 6, &crc));
  }
  {
    test_ramdisk *rd = mount_image("badtype", dir, sizeof(dir));
    SELFTEST_CHECK(rd);
    scope_exit cleanup([&] {
      (void)umount(dir);
      ramdisk_destroy(rd);
    });
    name_counter c;
    SELFTEST_CHECK_EQ(list_dir(dir, &c), -EIO);
    SELFTEST_CHECK_EQ(c.dots, 2);
    SELFTEST_CHECK_EQ(c.entries, 1);
    SELFTEST_CHECK_EQ(strcmp(c.names[0], "a-first"), 0);
  }
  {
    test_ramdisk *rd = mount_image("badid", dir, sizeof(dir));
    SELFTEST_CHECK(rd);
    scope_exit cleanup([&] {
      (void)umount(dir);
      ramdisk_destroy(rd);
    });
    stat_info st;
    snprintf(p, sizeof(p), "%s/m-victim", dir);
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -EIO);
    snprintf(p, sizeof(p), "%s/z-last", dir);
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), 0);
    SELFTEST_CHECK_EQ(st.size, 20000);
    name_counter c;
    SELFTEST_CHECK_EQ(list_dir(dir, &c), 0);
    SELFTEST_CHECK_EQ(c.entries, 3);
  }
  {
    // A fragment index equal to the fragment count names no fragment, even
    // where the table holds one more entry than the count.
    test_ramdisk *rd = mount_image("badfrag", dir, sizeof(dir));
    SELFTEST_CHECK(rd);
    scope_exit cleanup([&] {
      (void)umount(dir);
      ramdisk_destroy(rd);
    });
    stat_info st;
    snprintf(p, sizeof(p), "%s/m-victim", dir);
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), -EIO);
    snprintf(p, sizeof(p), "%s/a-first", dir);
    SELFTEST_CHECK_EQ(vfs_statx(AT_FDCWD, p, 0, &st, STATX_BASIC_STATS), 0);
    SELFTEST_CHECK_EQ(st.size, 3000);
    SELFTEST_CHECK_EQ(first_read(p), 64);
  }
  return 0;
}

}  // namespace zavik

namespace zavik {

// Instructions of a mount of the 128 KiB-block xz image, and of reading
// one page whose block is in no cache (the whole block is decompressed
// into the page cache); the best of a few fresh mounts.
ZAVIK_SELFTEST(squashfs_bench, selftest_stage::late) {
  size_t size;
  u8 *img = load("/sqfs/main.img", &size);
  SELFTEST_CHECK(img);
  scope_exit free_img([&] { vfree(img); });
  file_system_type *type = get_fs_type("squashfs");
  SELFTEST_CHECK(type);
  put_filesystem(type);
  alignas(8) static u8 buf[4096];
  u32 best_mount = ~0u, best_read = ~0u;
  // A disk of its own for each round: the last round's super block may
  // not be gone yet, and a mount of the same device would find it.
  constexpr int ROUNDS = 3;
  test_ramdisk *disks[ROUNDS] = {};
  scope_exit cleanup([&] {
    for (test_ramdisk *rd : disks)
      if (rd)
        ramdisk_destroy(rd);
  });
  for (int round = 0; round < ROUNDS; round++) {
    char name[16], node[32];
    snprintf(name, sizeof(name), "sqbench%d", round);
    snprintf(node, sizeof(node), "/sqt/%s", name);
    disks[round] = disk_with(name, img, size);
    SELFTEST_CHECK(disks[round]);
    perf_start();
    vfsmount *m = vfs_kern_mount(type, static_cast<int>(SBF_RDONLY), node, nullptr);
    const u32 mount_insns = perf_read();
    SELFTEST_CHECK(!IS_ERR(m));
    file *f = file_open_root(m->mnt_root, m, "exact-blocks", O_RDONLY, 0);
    if (IS_ERR(f)) {
      mntput(m);
      SELFTEST_CHECK(!IS_ERR(f));
    }
    loff_t pos = 131072;  // the second block: nothing of it read yet
    perf_start();
    const ssize_t got = kernel_read(f, buf, sizeof(buf), &pos);
    const u32 read_insns = perf_read();
    filp_close(f, nullptr);
    flush_delayed_fput();
    mntput(m);
    SELFTEST_CHECK_EQ(got, 4096);
    if (mount_insns < best_mount)
      best_mount = mount_insns;
    if (read_insns < best_read)
      best_read = read_insns;
  }
  pr_info("squashfs bench: uncached 4 KiB page read from a 128 KiB-block xz image %u instructions (report)\n",
          best_read);
  pr_info("squashfs bench: mount %u instructions (report)\n", best_mount);
  return 0;
}

}  // namespace zavik
