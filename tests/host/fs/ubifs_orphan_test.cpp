// The orphan area's capacity (fs/ubifs/orphan.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

TEST(UbifsOrphans, CapacityIsHalfTheArea) {
  ubifs_info c{};
  c.leb_size = 126976;
  c.orph_lebs = 2;
  ubifs_orphans_init(&c);
  ASSERT_EQ(ubifs_mount_orphans(&c, 0, 1), 0);
  // One LEB fits (126976 - 32) / 8 = 15868 inode numbers after the node header; half of two LEBs
  // is that same count.
  EXPECT_EQ(c.max_orphans, 15868);
  for (u32 i = 0; i < 15868; i++)
    ASSERT_EQ(ubifs_add_orphan(&c, 100 + i), 0);
  EXPECT_EQ(ubifs_add_orphan(&c, 100000), -ENFILE);
  host::reset_printk();
  for (u32 i = 0; i < 15868; i++)
    ubifs_delete_orphan(&c, 100 + i);
  EXPECT_EQ(c.tot_orphans, 0);
  // No commit is running, so the deletes above dropped their entries at once and this repeat finds
  // none.
  ubifs_delete_orphan(&c, 100);
  EXPECT_NE(printed().find("missing orphan ino 100"), std::string::npos);
  ubifs_free_orphans(&c);
}

}  // namespace
}  // namespace zavik::ubifs_host
