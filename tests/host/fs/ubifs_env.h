// The flash file system's host tests: a RAM volume behind the kernel's
// volume calls, the services the file system calls (stubbed or counted in
// ubifs_env.cpp), images made by Debian's mkfs.ubifs loaded into the volume,
// and mount records over them. Each ubifs_*_test.cpp beside this file tests
// one source file of fs/ubifs.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/shrinker.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include "../../../fs/ubifs/debug.h"
#include "../../../fs/ubifs/ubifs.h"
#include "seeded_bytes.h"

namespace zavik::ubifs_host {

// A RAM volume: one vector per LEB, empty when unmapped.
struct fake_volume {
  int leb_size = 0;
  std::vector<std::vector<u8>> lebs;
  int fail_writes = 0;  // error returned by the next writes, 0 for none
  int writes = 0, unmaps = 0;
  int cut_after = -1;   // writes and changes after this many fail, as after a power cut
  std::vector<int> changed;  // length of the last atomic change per LEB, -1 for none
};
extern fake_volume fake;

// Commit requests are only counted: no commit runs in these tests.
extern int commits_required;
// Background commit requests are counted (the shrinker asks for them).
extern int bg_commits;

// Budgeting's view of the caller and of the ways it makes room: the task's
// file-system user, writeback that can give back a held budget, garbage
// collection that never frees a LEB, and a counted commit.
extern kuid_t budget_fsuid;
struct room_state {
  ubifs_info *c = nullptr;
  ubifs_budget_req *held = nullptr;  // released by the next writeback
  int writebacks = 0, commits = 0, commit_err = 0;
  int gc_anyway = 1, gc_calls = 0;  // the argument expected, and the calls seen
};
extern room_state room;

// The write-buffer timer: the last arming is recorded, expiry is driven by
// the test.
struct timer_state {
  int starts = 0, cancels = 0;
  u64 soft_ns = 0, slack_ns = 0;
};
extern timer_state timer_log;

inline std::string printed() { return host::printk_messages.text; }

struct geometry {
  int min_io, leb_size, lebs;
  const char *compr;
  bool fixup;
};

using flash_test::seeded_bytes;

// Builds an image with mkfs.ubifs from a small tree and loads it into the
// RAM volume of `vol_lebs` LEBs; returns false when the tool failed.
bool load_image(const geometry &g, int vol_lebs, const char *extra = "", const std::string &populate = "");

// A mount record over the RAM volume.
struct mount {
  ubifs_info c{};
  ubi_volume_desc desc{};
  explicit mount(int min_io, bool ro = false) {
    c.ubi = &desc;
    c.vi.size = static_cast<int>(fake.lebs.size());
    c.leb_size = fake.leb_size;
    c.leb_cnt = c.vi.size;
    c.min_io_size = min_io;
    c.max_write_size = min_io;
    c.ro_mount = ro;
    ubifs_init_constants(&c);
    INIT_LIST_HEAD(&c.idx_gc);
    c.sbuf = kmalloc(c.leb_size, GFP_KERNEL);
  }
  ~mount() {
    kfree(c.sbuf);
    kfree(c.mst_node);
  }
  int read_all() {
    int err = ubifs_read_superblock(&c);
    if (!err)
      err = ubifs_calc_lpt_geom(&c);
    if (!err)
      err = ubifs_read_master(&c);
    return err;
  }
};

inline void recrc(u8 *node) { put_le32(node, ubifs_off::crc, ubifs_node_crc(node, ubifs_node_len(node))); }

// A blank RAM volume of 20 LEBs of 16 KiB, made before the mount that reads it.
struct blank_volume {
  blank_volume() {
    fake = fake_volume{};
    fake.leb_size = 16384;
    fake.lebs.assign(20, {});
  }
};

// A mount over an image with its LEB properties and index ready for lookups.
struct tnc_mount : mount {
  explicit tnc_mount(int min_io) : mount(min_io) {
    mutex_init(&c.tnc_mutex);
    ok = read_all() == 0 && ubifs_lprops_init(&c) == 0 && ubifs_lpt_init(&c, 1, 0) == 0;
  }
  ~tnc_mount() {
    ubifs_tnc_close(&c);
    ubifs_lpt_free(&c, 0);
    ubifs_lprops_free(&c);
    ubifs_destroy_buds(&c);
    kfree(c.bottom_up_buf);
  }
  // Every leaf node the image holds, found by scanning the main area.
  struct leaf {
    ubifs_key key;
    int type, lnum, offs, len;
    std::string name;
  };
  std::vector<leaf> leaves() {
    std::vector<leaf> out;
    for (int l = c.main_first; l < c.leb_cnt; l++) {
      if (fake.lebs[l].empty())
        continue;
      ubifs_scan_leb *sleb = ubifs_scan(&c, l, 0, c.sbuf, 0);
      if (IS_ERR(sleb))
        continue;
      ubifs_scan_node *snod;
      list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->type > UBIFS_XENT_NODE)
          continue;
        leaf lf{snod->key, snod->type, l, snod->offs, snod->len, ""};
        if (snod->type >= UBIFS_DENT_NODE) {
          const u8 *d = static_cast<const u8 *>(snod->node);
          lf.name.assign(reinterpret_cast<const char *>(d + ubifs_off::dent_name), get_le16(d, ubifs_off::dent_nlen));
        }
        out.push_back(lf);
      }
      ubifs_scan_destroy(sleb);
    }
    return out;
  }
  bool ok = false;
};

// The inode number of `name` in the root directory of a tnc_mount.
inline u32 root_entry(ubifs_info *c, const char *name) {
  ubifs_key key;
  int len = static_cast<int>(strlen(name));
  dent_key_init_hash(&key, UBIFS_ROOT_INO, c->key_hash(name, len));
  ubifs_nm nm = {name, len};
  std::vector<u8> dent(UBIFS_MAX_DENT_NODE_SZ);
  if (ubifs_tnc_lookup_nm(c, &key, dent.data(), &nm))
    return 0;
  return static_cast<u32>(get_le64(dent.data(), ubifs_off::dent_inum));
}

}  // namespace zavik::ubifs_host
