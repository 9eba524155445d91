// Turning a scanned medium into a mounted file system: link counts from the
// directory entries found, removal of inodes no name refers to, parents of
// directories, wear-levelling rotation of the block lists, and the reserved
// block thresholds.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

#include "nodelist.h"

namespace zavik {

namespace {

constexpr u8 DT_DIR_TYPE = 4;

// The next pointer is read before fn runs, so fn may release the record it is given or add to the
// chain, as jffs2_hold_ino does during the last pass of the build. cond_resched keeps a large
// table from hogging the processor.
template <typename Fn>
void for_each_inode(jffs2_sb_info *c, Fn fn) {
  for (int i = 0; i < c->inocache_hashsize; i++) {
    jffs2_inode_cache *ic = c->inocache_list[i];
    while (ic) {
      jffs2_inode_cache *next = ic->next;
      fn(ic);
      cond_resched();
      ic = next;
    }
  }
}

// Counts names: each entry of this directory adds one to its target's pino_nlink and caches the
// target in fd->ic for the later passes. An entry with inode number 0 records a deletion and is
// skipped. If the target has no record, the entry's node is marked obsolete and fd->ic stays null.
void jffs2_build_inode_pass1(jffs2_sb_info *c, jffs2_inode_cache *ic, bool *dir_hardlinks) {
  for (jffs2_full_dirent *fd = ic->scan_dents; fd; fd = fd->next) {
    if (!fd->ino)
      continue;
    jffs2_inode_cache *child_ic = jffs2_get_ino_cache(c, fd->ino);
    if (!child_ic) {
      jffs2_mark_node_obsolete(c, fd->raw);
      fd->ic = nullptr;
      continue;
    }
    fd->ic = child_ic;
    child_ic->pino_nlink++;
    if (fd->type == DT_DIR_TYPE) {
      child_ic->flags |= INO_FLAGS_IS_DIR;
      // A directory may have only one name, since pino_nlink later has room for a single parent. A
      // second name makes the build recompute all parents.
      if (child_ic->pino_nlink > 1)
        *dir_hardlinks = true;
    }
  }
}

// Drops an inode without names: its nodes become obsolete and each of its entries takes one link
// from its target. Targets that reach 0 are queued on dead_fds and not handled by recursion, so a
// deep directory tree cannot exhaust the kernel stack.
void jffs2_build_remove_unlinked_inode(jffs2_sb_info *c, jffs2_inode_cache *ic, jffs2_full_dirent **dead_fds) {
  // The node chain is circular and ends at the inode record itself, hence the comparison with ic
  // and not with null.
  for (jffs2_raw_node_ref *raw = ic->nodes; raw != reinterpret_cast<jffs2_raw_node_ref *>(ic); raw = raw->next_in_ino)
    jffs2_mark_node_obsolete(c, raw);
  while (ic->scan_dents) {
    jffs2_full_dirent *fd = ic->scan_dents;
    ic->scan_dents = fd->next;
    if (!fd->ino || !fd->ic) {
      jffs2_free_full_dirent(fd);
      continue;
    }
    jffs2_inode_cache *child = fd->ic;
    child->pino_nlink--;
    if (!child->pino_nlink) {
      fd->next = *dead_fds;
      *dead_fds = fd;
    } else {
      jffs2_free_full_dirent(fd);
    }
  }
}

// The list must not be empty. Taking the head out leaves a ring of blocks only; the head goes back
// in after the block reached. For A B C, count 1 walks from A to B and gives C A B, while count 0
// gives B C A.
void rotate_list(list_head *head, u32 count) {
  list_head *n = head->next;
  list_del(head);
  while (count--)
    n = n->next;
  list_add(head, n);
}

u32 count_list(list_head *l) {
  u32 count = 0;
  for (list_head *p = l->next; p != l; p = p->next)
    count++;
  return count;
}

// Clearing the pointer after freeing keeps a later teardown from freeing the same entries again.
void free_scan_dents(jffs2_sb_info *c) {
  for_each_inode(c, [](jffs2_inode_cache *ic) {
    jffs2_free_full_dirent_list(ic->scan_dents);
    ic->scan_dents = nullptr;
  });
}

// Runs in passes that depend on each other: scan, count links, remove unlinked inodes, then
// replace each directory's link count by its parent's number. The entries found by the scan are
// needed until the last pass, which frees them.
int jffs2_build_filesystem(jffs2_sb_info *c) {
  c->flags |= JFFS2_SB_FLAG_SCANNING;
  int ret = jffs2_scan_medium(c);
  c->flags &= ~JFFS2_SB_FLAG_SCANNING;
  if (ret) {
    free_scan_dents(c);
    jffs2_clear_xattr_subsystem(c);
    return ret;
  }

  if (c->flags & JFFS2_SB_FLAG_END_MARKER) {
    // The unlock has to come before the erase, because a locked flash region refuses to be erased.
    printk("%s(): unlocking the mtd device... ", "jffs2_build_filesystem");
    (void)mtd_unlock(c->mtd, 0, c->mtd->size);
    pr_cont("done.\n");
    printk("%s(): erasing all blocks after the end marker... ", "jffs2_build_filesystem");
    jffs2_erase_pending_blocks(c, 0);
    pr_cont("done.\n");
  }

  c->flags |= JFFS2_SB_FLAG_BUILDING;
  bool dir_hardlinks = false;
  for_each_inode(c, [&](jffs2_inode_cache *ic) {
    if (ic->scan_dents)
      jffs2_build_inode_pass1(c, ic, &dir_hardlinks);
  });

  jffs2_full_dirent *dead_fds = nullptr;
  for_each_inode(c, [&](jffs2_inode_cache *ic) {
    if (!ic->pino_nlink)
      jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
  });
  // Works off the queue until nothing new turns up. If a nameless directory held directory B and B
  // held file C, removing the first queues B, and removing B queues C. The record is looked up
  // again by number, and a missing one is skipped.
  while (dead_fds) {
    jffs2_full_dirent *fd = dead_fds;
    dead_fds = fd->next;
    jffs2_inode_cache *ic = jffs2_get_ino_cache(c, fd->ino);
    if (ic)
      jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
    jffs2_free_full_dirent(fd);
  }

  if (dir_hardlinks) {
    // Each directory's parent is taken again from the entries below; the
    // root has none and stays linked (its attributes and nodes live on).
    for_each_inode(c, [](jffs2_inode_cache *ic) {
      if ((ic->flags & INO_FLAGS_IS_DIR) && ic->ino != 1)
        ic->pino_nlink = 0;
    });
  }

  // From here on pino_nlink of a directory means its parent's inode number, while for other inodes
  // it remains the link count. With several parents the last entry visited wins, and the message
  // names the one it replaces.
  for_each_inode(c, [&](jffs2_inode_cache *ic) {
    while (ic->scan_dents) {
      jffs2_full_dirent *fd = ic->scan_dents;
      ic->scan_dents = fd->next;
      if (fd->type == DT_DIR_TYPE && fd->ino && fd->ic) {
        BUG_ON(!(fd->ic->flags & INO_FLAGS_IS_DIR));
        if (dir_hardlinks && fd->ic->pino_nlink)
          jffs2_err("child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from dir ino #%u\n", fd->name,
                    fd->ino, ic->ino, fd->ic->pino_nlink);
        fd->ic->pino_nlink = ic->ino;
      } else if (dir_hardlinks && fd->ino && fd->ic && (fd->ic->flags & INO_FLAGS_IS_DIR) && !fd->ic->pino_nlink) {
        // Another entry calls this inode a directory, so its count was
        // reset above; this one names it as a file. Left at 0 it would be
        // taken for unlinked, and its nodes and this name would go when it
        // is first read and let go of.
        fd->ic->pino_nlink = 1;
      }
      // The name remains although its inode was not found, so the number is held.
      if (fd->ino && !fd->ic)
        jffs2_hold_ino(c, fd->ino);
      jffs2_free_full_dirent(fd);
    }
  });

  jffs2_build_xattr_subsystem(c);
  c->flags &= ~JFFS2_SB_FLAG_BUILDING;
  jffs2_rotate_lists(c);
  return 0;
}

// Thresholds are in blocks, and adding sector_size - 1 rounds up. For 16 MiB of flash in 64 KiB
// sectors: 335544 + 256 * 100 + 65535 = 426679, which is 6 sectors, so writes reserve 8 blocks,
// collection triggers at 9 and merging at 3.
void jffs2_calc_trigger_levels(jffs2_sb_info *c) {
  c->resv_blocks_deletion = 2;
  const u32 size = c->flash_size / 50 + c->nr_blocks * 100 + c->sector_size - 1;
  c->resv_blocks_write = static_cast<u8>(c->resv_blocks_deletion + size / c->sector_size);
  c->resv_blocks_gctrigger = static_cast<u8>(c->resv_blocks_write + 1);
  c->resv_blocks_gcmerge = static_cast<u8>(c->resv_blocks_deletion + 1);
  c->resv_blocks_gcbad = 0;
  c->vdirty_blocks_gctrigger = c->resv_blocks_gctrigger;
  c->nospc_dirty_size = c->sector_size + c->flash_size / 100;
}

}  // namespace

// Adds an empty record, its node chain pointing to itself, for a number that is above highest_ino
// and not yet cached. If there is no memory for it, highest_ino is raised to the number instead,
// so later calls for it return at once.
void jffs2_hold_ino(jffs2_sb_info *c, u32 ino) {
  if (ino <= c->highest_ino || jffs2_get_ino_cache(c, ino))
    return;
  jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
  if (!ic) {
    c->highest_ino = ino;
    return;
  }
  memset(ic, 0, sizeof(*ic));
  ic->ino = ino;
  ic->nodes = reinterpret_cast<jffs2_raw_node_ref *>(ic);
  ic->state = INO_STATE_CHECKEDABSENT;
  jffs2_add_ino_cache(c, ic);
}

// The random value is taken modulo the number of blocks, so the tests for 0 guard against a
// division by zero as well as an empty list.
void jffs2_rotate_lists(jffs2_sb_info *c) {
  list_head *lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list};
  for (list_head *l : lists) {
    const u32 x = count_list(l);
    if (x)
      rotate_list(l, jffs2_pseudo_random % x);
  }
  if (c->nr_erasing_blocks)
    rotate_list(&c->erase_pending_list, jffs2_pseudo_random % c->nr_erasing_blocks);
  if (c->nr_free_blocks)
    rotate_list(&c->free_list, jffs2_pseudo_random % c->nr_free_blocks);
}

// Every block starts out as entirely free, and the scan in jffs2_build_filesystem then works from
// that state. The lists must be initialised before it runs. On failure, what was set up is
// released in reverse order and c->blocks is reset to null.
int jffs2_do_mount_fs(jffs2_sb_info *c) {
  c->free_size = c->flash_size;
  c->nr_blocks = c->flash_size / c->sector_size;
  const size_t size = sizeof(jffs2_eraseblock) * c->nr_blocks;
  // Arrays above 128 KiB come from vzalloc, as that much contiguous memory may be hard to get;
  // kvfree below accepts either kind.
  c->blocks = static_cast<jffs2_eraseblock *>(size > 128 * 1024 ? vzalloc(size) : kzalloc(size, GFP_KERNEL));
  if (!c->blocks)
    return -ENOMEM;
  for (u32 i = 0; i < c->nr_blocks; i++) {
    INIT_LIST_HEAD(&c->blocks[i].list);
    c->blocks[i].offset = i * c->sector_size;
    c->blocks[i].free_size = c->sector_size;
  }
  list_head *lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list,
                        &c->erasable_pending_wbuf_list, &c->erasing_list, &c->erase_checking_list,
                        &c->erase_pending_list, &c->erase_complete_list, &c->free_list, &c->bad_list,
                        &c->bad_used_list};
  for (list_head *l : lists)
    INIT_LIST_HEAD(l);
  // Number 1 is the root directory, so it counts as taken even on an empty medium.
  c->highest_ino = 1;
  c->summary = nullptr;
  int ret = jffs2_sum_init(c);
  if (ret)
    goto out_free;
  if (jffs2_build_filesystem(c)) {
    jffs2_free_ino_caches(c);
    jffs2_free_raw_node_refs(c);
    ret = -EIO;
    goto out_sum_exit;
  }
  // Needs nr_blocks, which is set above, and runs only once the build has succeeded.
  jffs2_calc_trigger_levels(c);
  return 0;

out_sum_exit:
  jffs2_sum_exit(c);
out_free:
  kvfree(c->blocks);
  c->blocks = nullptr;
  return ret;
}

}  // namespace zavik
