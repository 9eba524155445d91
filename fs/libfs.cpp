// Helpers shared by the simple in-memory file systems.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>

namespace zavik {

int always_delete_dentry(const dentry *) { return 1; }

const dentry_operations simple_dentry_operations = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = always_delete_dentry,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
};

// Every name not already cached does not exist.
dentry *simple_lookup(inode *, dentry *d, unsigned int) {
  if (name_len(d->d_name) > 255)
    return ERR_PTR<dentry>(-ENAMETOOLONG);
  if (!d->d_sb->s_d_op)
    d_set_d_op(d, &simple_dentry_operations);
  d_add(d, nullptr);
  return nullptr;
}

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup, .get_link = nullptr};

// FIXME: the directory cursors and readers, simple_statfs, simple_fill_super,
// the attribute, link and rename helpers and the transaction and attribute
// files arrive with directory reading and the pseudo file systems.

}  // namespace zavik
