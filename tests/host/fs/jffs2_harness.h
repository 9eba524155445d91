// The JFFS2 host harness: a RAM NOR or NAND device that the tests stand in
// for at the MTD calls, the services fs/jffs2 needs without its VFS face and
// collector thread, and a mount and unmount without the VFS. Included by one
// test program each (jffs2_test, jffs2_fuzz_test).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/crc32.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

#include "../../../fs/jffs2/nodelist.h"

namespace zavik {

// ---- The device: a RAM flash whose programs only clear bits ----------------

struct ram_mtd {
  mtd_info mtd{};
  std::vector<u8> data;
  std::vector<u8> oob;  // the spare bytes of each block's first page
  int programs = 0;     // mtd_write calls so far
  int fail_at = 0;      // this program fails without programming (0: none)
  bool fail_later = false;  // and so does every one after it
  int crossings = 0;    // programs that ran past the end of an erase block
};
ram_mtd *ram;

void ram_setup(bool nand, u32 erasesize, u32 blocks) {
  static ram_mtd r;
  r.mtd = mtd_info{};
  r.mtd.type = nand ? MTD_NANDFLASH : MTD_NORFLASH;
  r.mtd.flags = MTD_WRITEABLE | (nand ? 0 : MTD_BIT_WRITEABLE);
  r.mtd.size = static_cast<u64>(erasesize) * blocks;
  r.mtd.erasesize = erasesize;
  r.mtd.writesize = nand ? 2048 : 1;
  r.mtd.oobsize = nand ? 64 : 0;
  r.mtd.oobavail = nand ? 24 : 0;
  r.data.assign(r.mtd.size, 0xFF);
  r.oob.assign(static_cast<size_t>(blocks) * 64, 0xFF);
  r.programs = r.fail_at = r.crossings = 0;
  r.fail_later = false;
  ram = &r;
}

int mtd_read(mtd_info *, s64 from, size_t len, size_t *retlen, u8 *buf) {
  memcpy(buf, ram->data.data() + from, len);
  *retlen = len;
  return 0;
}
int mtd_write(mtd_info *, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  ram->programs++;
  if (static_cast<u64>(to) % ram->mtd.erasesize + len > ram->mtd.erasesize)
    ram->crossings++;
  if (ram->fail_at && (ram->programs == ram->fail_at || (ram->fail_later && ram->programs > ram->fail_at))) {
    *retlen = 0;
    return -EIO;
  }
  for (size_t i = 0; i < len; i++)
    ram->data[to + i] &= buf[i];
  *retlen = len;
  return 0;
}
int mtd_writev(mtd_info *mtd, const kvec *vecs, unsigned long count, s64 to, size_t *retlen) {
  size_t total = 0;
  for (unsigned long i = 0; i < count; i++)
    total += vecs[i].iov_len;
  if (static_cast<u64>(to) % ram->mtd.erasesize + total > ram->mtd.erasesize)
    ram->crossings++;
  size_t done = 0;
  for (unsigned long i = 0; i < count; i++) {
    size_t one = 0;
    (void)mtd_write(mtd, to + done, vecs[i].iov_len, &one, static_cast<const u8 *>(vecs[i].iov_base));
    done += one;
  }
  *retlen = done;
  return 0;
}
int mtd_erase(mtd_info *mtd, erase_info *e) {
  memset(ram->data.data() + e->addr, 0xFF, e->len);
  memset(ram->oob.data() + e->addr / mtd->erasesize * 64, 0xFF, 64);
  e->state = MTD_ERASE_DONE;
  if (e->callback)
    e->callback(e);
  return 0;
}
int mtd_read_oob(mtd_info *mtd, s64 from, mtd_oob_ops *ops) {
  const bool first = !(from % mtd->erasesize);
  for (size_t i = 0; i < ops->ooblen; i++)
    ops->oobbuf[i] = first && i < 64 ? ram->oob[from / mtd->erasesize * 64 + i] : 0xFF;
  ops->oobretlen = ops->ooblen;
  return 0;
}
int mtd_write_oob(mtd_info *mtd, s64 to, mtd_oob_ops *ops) {
  for (size_t i = 0; i < ops->ooblen; i++)
    ram->oob[to / mtd->erasesize * 64 + i] &= ops->oobbuf[i];
  ops->oobretlen = ops->ooblen;
  return 0;
}
int mtd_block_isbad(mtd_info *, s64) { return 0; }
int mtd_point(mtd_info *, s64, size_t, size_t *, void **, u64 *) { return -EOPNOTSUPP; }
int mtd_unpoint(mtd_info *, s64, size_t) { return -EOPNOTSUPP; }
int mtd_unlock(mtd_info *, s64, u64) { return 0; }
void *mtd_kmalloc_up_to(const mtd_info *, size_t *size) { return kmalloc(*size, GFP_KERNEL); }

// The collector and the delayed flush belong to the board: no pass runs
// here, and the flush is left to the tests.
#ifndef JFFS2_HARNESS_COLLECTOR
int jffs2_garbage_collect_pass(jffs2_sb_info *) { return -ENOSPC; }
void jffs2_garbage_collect_trigger(jffs2_sb_info *) {}
#endif
unsigned dirty_writeback_interval = 500;
workqueue *system_long_wq;
unsigned long __msecs_to_jiffies(unsigned m) { return m; }
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
// No inode is in memory without the VFS (the collector's harness keeps
// its own).
#ifndef JFFS2_HARNESS_COLLECTOR
inode *ilookup(super_block *, unsigned long) { return nullptr; }
void iput(inode *) {}
#endif

namespace {

// ---- A mount without the VFS: the set-up of the superblock's fill --------

struct mount {
  jffs2_sb_info *c = nullptr;
  int ret = 0;
};

mount mount_ram() {
  static bool once = [] { return !jffs2_compressors_init() && !jffs2_create_slab_caches(); }();
  EXPECT_TRUE(once);
  mount m;
  auto *c = static_cast<jffs2_sb_info *>(kzalloc(sizeof(jffs2_sb_info), GFP_KERNEL));
  m.c = c;
  c->mtd = &ram->mtd;
  mutex_init(&c->alloc_sem);
  mutex_init(&c->erase_free_sem);
  init_waitqueue_head(&c->erase_wait);
  init_waitqueue_head(&c->inocache_wq);
  c->flash_size = static_cast<u32>(ram->mtd.size);
  c->sector_size = ram->mtd.erasesize;
  c->cleanmarker_size = sizeof(jffs2_unknown_node);
  if (ram->mtd.type == MTD_NANDFLASH)
    m.ret = jffs2_nand_flash_setup(c);
  if (m.ret)
    return m;
  c->inocache_hashsize = 128;
  c->inocache_list = static_cast<jffs2_inode_cache **>(kcalloc(128, sizeof(jffs2_inode_cache *), GFP_KERNEL));
  (void)jffs2_init_xattr_subsystem(c);
  m.ret = jffs2_do_mount_fs(c);
  return m;
}

// Mounts the image laid at the start of a NOR flash of four 64 KiB blocks,
// the log cleared first. An image larger than the flash fails the test (and
// the mount, with -ENOSPC).
[[maybe_unused]] mount mount_nor_image(const std::vector<u8> &img) {
  ram_setup(false, 65536, 4);
  if (img.size() > ram->data.size()) {
    ADD_FAILURE() << "an image of " << img.size() << " bytes";
    return {nullptr, -ENOSPC};
  }
  memcpy(ram->data.data(), img.data(), img.size());
  host::reset_printk();
  return mount_ram();
}

void unmount(mount &m) {
  jffs2_sb_info *c = m.c;
  if (!m.ret) {
    mutex_lock(&c->alloc_sem);
    (void)jffs2_flush_wbuf_pad(c);
    mutex_unlock(&c->alloc_sem);
    jffs2_sum_exit(c);
    jffs2_free_ino_caches(c);
    jffs2_free_raw_node_refs(c);
    kvfree(c->blocks);
  }
  jffs2_clear_xattr_subsystem(c);
  kfree(c->inocache_list);
  jffs2_flash_cleanup(c);
  kfree(c);
}

}  // namespace
}  // namespace zavik
