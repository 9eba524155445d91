// Extended-attribute hooks of the mount, the build and inode release.
// Attributes are not kept yet: the scan refuses a medium that holds
// attribute nodes, so there is nothing to index or release here.
#include "nodelist.h"

namespace zavik {

int jffs2_init_xattr_subsystem(jffs2_sb_info *c) {
  c->xref_temp = nullptr;
  c->highest_xseqno = 0;
  return 0;
}
void jffs2_build_xattr_subsystem(jffs2_sb_info *) {}
void jffs2_clear_xattr_subsystem(jffs2_sb_info *) {}
void jffs2_xattr_delete_inode(jffs2_sb_info *, jffs2_inode_cache *) {}
void jffs2_xattr_free_inode(jffs2_sb_info *, jffs2_inode_cache *) {}
int jffs2_xattr_do_crccheck_inode(jffs2_sb_info *, jffs2_inode_cache *) { return 0; }

}  // namespace zavik
