// Common ground of the page-cache host programs: the real page allocator
// booted on a 16 MiB arena with the page cache, the backing devices and the
// workingset set up, a test file to run them on, and (in pagecache_env.cpp)
// the services the page-cache sources reach in other subsystems, each in its
// simplest working form and weak, so that a program can record or vary one.
#pragma once

#include <map>

#include <zavik/device.h>
#include <zavik/backing-dev.h>
#include <zavik/fs.h>

namespace zavik::pagecache_env {

// Boots the allocator and the page-cache services once per program, the way
// start-up does.
void boot_once();

// How deep each super-block freeze level is entered right now.
extern int freeze_level_depth[SB_FREEZE_LEVELS + 1];

// The references of each class device, and which ones the fake made (and
// frees with their last reference).
extern std::map<device *, int> device_refs;
extern std::map<device *, bool> device_made;

// Runs the delayed work items waiting now (not those they queue): how many ran.
int run_delayed_work();

// The free frames once the per-CPU lists are drained.
unsigned long free_pages_now();

// A test's regular file: a super block on a backing device of its own (no
// capabilities, default readahead, page-sized blocks, no size limit), the
// inode with its page-cache mapping, and an open file on it.
struct test_file {
  backing_dev_info *bdi = nullptr;
  super_block sb{};
  inode ino{};
  address_space *mapping = nullptr;
  file filp{};

  // Sets the file up with aops as the mapping's operations.
  void open_test_file(const address_space_operations *aops);
  // Drops the cached pages and the device. A fixture calls it in TearDown
  // before it counts free pages; the destructor closes a file left open.
  void close_test_file();
  ~test_file() { close_test_file(); }
};

}  // namespace zavik::pagecache_env
