// An inode record for the UBIFS host tests: the journal writes from it, and a
// read takes its size and mode from it.
#pragma once

#include <zavik/mutex.h>

#include "../../../fs/ubifs/ubifs.h"

namespace zavik::flash_test {

struct test_inode {
  ubifs_inode ui{};
  test_inode(super_block *sb, unsigned long ino, umode_t mode, unsigned nlink) {
    ui.vfs_inode.i_sb = sb;
    ui.vfs_inode.i_ino = ino;
    ui.vfs_inode.i_mode = mode;
    ui.vfs_inode.i_nlink = nlink;
    mutex_init(&ui.ui_mutex);
  }
  inode *in() { return &ui.vfs_inode; }
};

}  // namespace zavik::flash_test
