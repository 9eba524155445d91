// Overlay directory reading: pass-through to the one real directory, or a
// merged listing of all layers (each name once, whiteouts hidden, positions
// stable) cached on the directory inode until the directory changes; inode
// numbers as stat reports them; and the maintenance reads: emptiness,
// whiteout removal, the entry-type probe, work and index clean-up.
#include <zavik/cred.h>
#include <zavik/fcntl.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/rbtree.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/xattr.h>

#include "overlayfs.h"

namespace zavik {

// One name of a listing. The list gives the order and owns the entry; the tree is just a lookup
// aid over some of the same entries. Freeing goes by the list, so an entry must be on it even when
// it is in the tree.
struct ovl_cache_entry {
  unsigned len;
  unsigned type;
  u64 real_ino;
  // Zero marks a number not worked out yet; ovl_iterate fills it in when the entry is about to be
  // emitted.
  u64 ino;
  list_head l_node;
  rb_node node;
  // Links the entries of one layer that might be whiteouts. It has meaning only until
  // ovl_check_whiteouts has popped the entry.
  ovl_cache_entry *next_maybe_whiteout;
  bool is_whiteout;
  char name[];
};

// Serves two uses with different ownership: a merged listing is shared by open files and counted,
// while an impure listing holds just the entries whose number differs and belongs to the inode.
struct ovl_dir_listing {
  // Counts the open files using a merged listing. It is a plain long, so changes need the
  // directory's inode lock. Impure listings leave it at 0.
  long refcount;
  u64 version;
  list_head entries;
  rb_root root;
};

namespace {

inline constexpr unsigned DT_CHR = 2;

// State of one read, reached from the actors through container_of on ctx, so ctx must stay
// embedded by value.
struct ovl_readdir_data {
  dir_context ctx;
  // The overlay directory, or null for raw reads. Null turns off both the whiteout check and the
  // deferral of inode numbers.
  dentry *dentry_;
  bool is_lowest;
  rb_root *root;
  list_head *list;
  // Not an entry but a marker placed in the list while the lowest layer is read; names are
  // inserted just before it.
  list_head middle;
  ovl_cache_entry *first_maybe_whiteout;
  // Names seen in the current pass. Zero after a pass tells ovl_dir_read that the end is reached.
  int count;
  // Carries an allocation failure out of the actor, because the result of iterate_dir need not
  // show it.
  int err;
  bool is_upper;
  bool d_type_supported;
};

struct ovl_dir_file {
  bool is_real;
  bool is_upper;
  ovl_dir_listing *cache;
  // The next entry to emit, or the list head itself at the end. It points into cache and must be
  // dropped together with it.
  list_head *cursor;
  file *realfile;
  // Opened by the first fsync that finds the directory copied up after the open; null until then.
  file *upperfile;
};

ovl_cache_entry *ovl_cache_entry_from_node(rb_node *n) { return container_of(n, ovl_cache_entry, node); }

// On a miss, link and parent are ready for rb_link_node. The name need not be terminated, so len
// characters are compared and a tie is settled by length: "ab" against a stored "abc" ties on two
// characters and goes left, as 2 < 3. "abc" against a stored "ab" meets the stored NUL, compares
// greater and goes right.
bool ovl_cache_entry_find_link(const char *name, int len, rb_node ***link, rb_node **parent) {
  bool found = false;
  rb_node **newp = *link;
  while (!found && *newp) {
    ovl_cache_entry *tmp = ovl_cache_entry_from_node(*newp);
    *parent = *newp;
    int cmp = strncmp(name, tmp->name, static_cast<size_t>(len));
    if (cmp > 0)
      newp = &tmp->node.rb_right;
    else if (cmp < 0 || static_cast<unsigned>(len) < tmp->len)
      newp = &tmp->node.rb_left;
    else
      found = true;
  }
  *link = newp;
  return found;
}

// Must order names exactly as ovl_cache_entry_find_link does, or it would descend the wrong side
// and miss entries that are there.
ovl_cache_entry *ovl_cache_entry_find(rb_root *root, const char *name, int len) {
  rb_node *node = root->rb_node;
  while (node) {
    ovl_cache_entry *p = ovl_cache_entry_from_node(node);
    int cmp = strncmp(name, p->name, static_cast<size_t>(len));
    if (cmp > 0)
      node = p->node.rb_right;
    else if (cmp < 0 || static_cast<unsigned>(len) < p->len)
      node = p->node.rb_left;
    else
      return p;
  }
  return nullptr;
}

// Tells whether the number from the real directory may differ from what stat reports, in which
// case it is worked out later.
bool ovl_calc_d_ino(ovl_readdir_data *rdd, ovl_cache_entry *p) {
  if (!rdd->dentry_)
    return false;
  // ".." always names the overlay parent; "." and, in an impure directory,
  // every upper entry may carry a copied-up object's number.
  if (p->len == 2 && p->name[0] == '.' && p->name[1] == '.')
    return true;
  // Entries of a lower layer keep the number they were read with.
  if (!rdd->is_upper)
    return false;
  if (p->len == 1 && p->name[0] == '.')
    return true;
  return ovl_test_flag(OVL_IMPURE, rdd->dentry_->d_inode);
}

ovl_cache_entry *ovl_cache_entry_new(ovl_readdir_data *rdd, const char *name, int len, u64 ino, unsigned d_type) {
  // The extra byte is for the NUL. The comparisons and the messages that print the name rely on
  // it, while the name passed in is not assumed to be terminated.
  size_t size = sizeof(ovl_cache_entry) + static_cast<size_t>(len) + 1;
  auto *p = static_cast<ovl_cache_entry *>(kmalloc(size, GFP_KERNEL));
  if (!p)
    return nullptr;
  memcpy(p->name, name, static_cast<size_t>(len));
  p->name[len] = '\0';
  p->len = static_cast<unsigned>(len);
  p->type = d_type;
  p->real_ino = ino;
  p->ino = ino;
  if (ovl_calc_d_ino(rdd, p))
    p->ino = 0;
  p->is_whiteout = false;
  p->next_maybe_whiteout = nullptr;
  RB_CLEAR_NODE(&p->node);
  // A whiteout is a character device, but so is an ordinary device node. The type therefore only
  // makes the entry a candidate, pushed on a stack and looked at once the layer has been read.
  if (d_type == DT_CHR) {
    p->next_maybe_whiteout = rdd->first_maybe_whiteout;
    rdd->first_maybe_whiteout = p;
  }
  return p;
}

// Layers are read from the top down, so a name already in the tree came from a higher layer and
// wins; the new one is dropped without error. A whiteout above hides the lower name in this same
// way.
int ovl_cache_entry_add_rb(ovl_readdir_data *rdd, const char *name, int len, u64 ino, unsigned d_type) {
  rb_node **newp = &rdd->root->rb_node;
  rb_node *parent = nullptr;
  if (ovl_cache_entry_find_link(name, len, &newp, &parent))
    return 0;
  ovl_cache_entry *p = ovl_cache_entry_new(rdd, name, len, ino, d_type);
  if (!p) {
    rdd->err = -ENOMEM;
    return -ENOMEM;
  }
  list_add_tail(&p->l_node, rdd->list);
  rb_link_node(&p->node, parent, newp);
  rb_insert_color(&p->node, rdd->root);
  return 0;
}

// With a and b from the upper layer and b and c in the lowest, the list starts as marker, a, b.
// Reading b moves it before the marker and c is added after it, giving b, c, marker, a.
int ovl_fill_lowest(ovl_readdir_data *rdd, const char *name, int namelen, loff_t, u64 ino, unsigned d_type) {
  ovl_cache_entry *p = ovl_cache_entry_find(rdd->root, name, namelen);
  if (p) {
    list_move_tail(&p->l_node, &rdd->middle);
  } else {
    // The new entry goes on the list but not into the tree. No layer is read after this one, so
    // nothing will look it up there.
    p = ovl_cache_entry_new(rdd, name, namelen, ino, d_type);
    if (!p)
      rdd->err = -ENOMEM;
    else
      list_add_tail(&p->l_node, &rdd->middle);
  }
  return rdd->err;
}

// A nonzero return makes iterate_dir stop, which is how a failed allocation ends the read early.
int ovl_fill_merge(dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned d_type) {
  auto *rdd = container_of(ctx, ovl_readdir_data, ctx);
  rdd->count++;
  if (!rdd->is_lowest)
    return ovl_cache_entry_add_rb(rdd, name, namelen, ino, d_type);
  return ovl_fill_lowest(rdd, name, namelen, offset, ino, d_type);
}

int ovl_fill_plain(dir_context *ctx, const char *name, int namelen, loff_t, u64 ino, unsigned d_type) {
  auto *rdd = container_of(ctx, ovl_readdir_data, ctx);
  rdd->count++;
  ovl_cache_entry *p = ovl_cache_entry_new(rdd, name, namelen, ino, d_type);
  if (!p) {
    rdd->err = -ENOMEM;
    return -ENOMEM;
  }
  list_add_tail(&p->l_node, rdd->list);
  return 0;
}

// Looks up the candidates in the layer they came from. It runs after the read because iterate_dir
// holds the same inode lock while the actors are called.
int ovl_check_whiteouts(dentry *dir, ovl_readdir_data *rdd) {
  dentry *dentry_;
  const cred *old_cred = ovl_override_creds(rdd->dentry_->d_sb);
  // A fatal signal while waiting gives an error here, and the whole read is then abandoned with
  // its candidates unchecked.
  int err = down_write_killable(&dir->d_inode->i_rwsem);
  if (!err) {
    while (rdd->first_maybe_whiteout) {
      ovl_cache_entry *p = rdd->first_maybe_whiteout;
      rdd->first_maybe_whiteout = p->next_maybe_whiteout;
      dentry_ = lookup_one_len(p->name, dir, static_cast<int>(p->len));
      if (!IS_ERR(dentry_)) {
        // If the lookup fails, this is skipped and the flag stays false, so the name remains
        // visible.
        p->is_whiteout = ovl_is_whiteout(dentry_);
        dput(dentry_);
      }
    }
    inode_unlock(dir->d_inode);
  }
  revert_creds(old_cred);
  return err;
}

int ovl_dir_read(path *realpath, ovl_readdir_data *rdd) {
  file *realfile = ovl_path_open(realpath, O_RDONLY | O_DIRECTORY);
  if (IS_ERR(realfile))
    return PTR_ERR(realfile);
  // Candidates are resolved against one layer's directory, so the stack must start empty for each
  // layer.
  rdd->first_maybe_whiteout = nullptr;
  rdd->ctx.pos = 0;
  int err;
  // One iterate_dir call may return before the end of the directory. Passes are repeated until one
  // delivers no name or an error turns up.
  do {
    rdd->count = 0;
    rdd->err = 0;
    err = iterate_dir(realfile, &rdd->ctx);
    if (err >= 0)
      err = rdd->err;
  } while (!err && rdd->count);
  if (!err && rdd->first_maybe_whiteout && rdd->dentry_)
    err = ovl_check_whiteouts(realpath->dentry, rdd);
  fput(realfile);
  return err;
}

}  // namespace

// Leaves the list empty and reusable, but a tree over the same entries now points at freed memory
// and must not be searched again.
void ovl_cache_free(list_head *list) {
  ovl_cache_entry *p, *n;
  list_for_each_entry_safe(p, n, list, l_node) kfree(p);
  INIT_LIST_HEAD(list);
}

void ovl_dir_cache_free(struct inode *in) {
  ovl_dir_listing *cache = ovl_dir_cache(in);
  if (cache) {
    ovl_cache_free(&cache->entries);
    kfree(cache);
  }
}

namespace {

// Drops one file's reference. Call it with the directory's inode locked. The caller must clear or
// discard od->cache and od->cursor afterwards.
void ovl_cache_put(ovl_dir_file *od, dentry *d) {
  ovl_dir_listing *cache = od->cache;
  WARN_ON(cache->refcount <= 0);
  cache->refcount--;
  if (!cache->refcount) {
    // The inode may already hold a newer listing, put there by ovl_cache_get after a change; that
    // one must not be cleared.
    if (ovl_dir_cache(d->d_inode) == cache)
      ovl_set_dir_cache(d->d_inode, nullptr);
    ovl_cache_free(&cache->entries);
    kfree(cache);
  }
}

// Called at position 0 only. A reader in mid-listing keeps its old listing, so its position still
// means the same entry even if the directory has changed.
void ovl_dir_reset(file *f) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  ovl_dir_listing *cache = od->cache;
  dentry *d = f->f_path.dentry;
  int type = ovl_path_type(d);
  if (cache && ovl_dentry_version_get(d) != cache->version) {
    ovl_cache_put(od, d);
    od->cache = nullptr;
    od->cursor = nullptr;
  }
  WARN_ON(!od->is_real && !OVL_TYPE_MERGE(type));
  // A directory that was a single real one at open can become a merge by copy-up. The switch goes
  // one way, from real to merged.
  if (od->is_real && OVL_TYPE_MERGE(type))
    od->is_real = false;
}

int ovl_dir_read_merged(dentry *d, list_head *list, rb_root *root) {
  path realpath;
  ovl_readdir_data rdd = {};
  rdd.ctx.actor = ovl_fill_merge;
  rdd.dentry_ = d;
  rdd.list = list;
  rdd.root = root;
  rdd.is_lowest = false;
  int err = 0;
  int idx, next;
  for (idx = 0; idx != -1; idx = next) {
    next = ovl_path_next(idx, d, &realpath);
    // Worked out per layer, because ovl_calc_d_ino defers numbers differently for upper entries.
    rdd.is_upper = ovl_dentry_upper(d) == realpath.dentry;
    if (next != -1) {
      err = ovl_dir_read(&realpath, &rdd);
      if (err)
        break;
    } else {
      // The lowest layer's names come first, in its own order.
      list_add(&rdd.middle, rdd.list);
      rdd.is_lowest = true;
      err = ovl_dir_read(&realpath, &rdd);
      // The marker sits in this stack frame, so it is unlinked on failure too. Otherwise
      // ovl_cache_free would later walk into it and free it as an entry.
      list_del(&rdd.middle);
    }
  }
  return err;
}

// Positions count list entries, hidden whiteouts included, just as ovl_iterate advances them. With
// a, b, c on the list, pos 2 stops at c.
void ovl_seek_cursor(ovl_dir_file *od, loff_t pos) {
  list_head *p;
  loff_t off = 0;
  list_for_each(p, &od->cache->entries) {
    if (off >= pos)
      break;
    off++;
  }
  // The cursor stays on the list head when pos is past the end.
  od->cursor = p;
}

// Returns a listing with one reference taken for the caller, or an error pointer.
ovl_dir_listing *ovl_cache_get(dentry *d) {
  ovl_dir_listing *cache = ovl_dir_cache(d->d_inode);
  if (cache && ovl_dentry_version_get(d) == cache->version) {
    WARN_ON(!cache->refcount);
    cache->refcount++;
    return cache;
  }
  // A stale listing is only detached here. Open files may still be reading it, and the last
  // ovl_cache_put frees it.
  ovl_set_dir_cache(d->d_inode, nullptr);
  cache = static_cast<ovl_dir_listing *>(kzalloc(sizeof(*cache), GFP_KERNEL));
  if (!cache)
    return ERR_PTR<ovl_dir_listing>(-ENOMEM);
  cache->refcount = 1;
  INIT_LIST_HEAD(&cache->entries);
  cache->root = RB_ROOT;
  int res = ovl_dir_read_merged(d, &cache->entries, &cache->root);
  if (res) {
    ovl_cache_free(&cache->entries);
    kfree(cache);
    return ERR_PTR<ovl_dir_listing>(res);
  }
  cache->version = ovl_dentry_version_get(d);
  ovl_set_dir_cache(d->d_inode, cache);
  return cache;
}

// The number stat reports for the entry p of the directory at path.
int ovl_cache_update_ino(path *p, ovl_cache_entry *e) {
  // A number is always stored, the real one unless a better one is found. A failure therefore
  // leaves the entry usable and the error is reported through the result.
  dentry *dir = p->dentry;
  dentry *this_ = nullptr;
  u64 ino = e->real_ino;
  int err = 0;
  // Without one file system under all layers the number from the real directory is kept.
  if (!ovl_same_sb(dir->d_sb))
    goto out;
  // lookup_one_len refuses "." and "..", so the two are resolved from the dentry itself.
  if (e->name[0] == '.') {
    if (e->len == 1) {
      this_ = dget(dir);
      goto get;
    }
    if (e->len == 2 && e->name[1] == '.') {
      this_ = dget_parent(dir);
      goto get;
    }
  }
  this_ = lookup_one_len(e->name, dir, static_cast<int>(e->len));
  if (IS_ERR_OR_NULL(this_) || !this_->d_inode) {
    if (IS_ERR(this_)) {
      err = PTR_ERR(this_);
      // Clears the error pointer, since the shared exit calls dput, which accepts null but not an
      // error value.
      this_ = nullptr;
      goto fail;
    }
    // The name has gone since the directory was read. That is no error; the number read earlier
    // stays.
    goto out;
  }
get:
  if (OVL_TYPE_ORIGIN(ovl_path_type(this_))) {
    stat_info st;
    path statpath = *p;
    statpath.dentry = this_;
    err = ovl_getattr(&statpath, &st, OVL_STATX_INO, 0);
    if (err)
      goto fail;
    WARN_ON_ONCE(dir->d_sb->s_dev != st.dev);
    ino = st.ino;
  }
out:
  e->ino = ino;
  dput(this_);
  return err;
fail:
  pr_warn_ratelimited("overlay: failed to look up (%s) for ino (%i)\n", e->name, err);
  goto out;
}

int ovl_fill_real(dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned d_type);

// Wraps the caller's context for one iterate_dir call, so that names pass through ovl_fill_real
// before they reach the caller's actor.
struct ovl_readdir_translate {
  dir_context *orig_ctx;
  ovl_dir_listing *cache;
  dir_context ctx;
  u64 parent_ino;
};

int ovl_fill_real(dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned d_type) {
  auto *rdt = container_of(ctx, ovl_readdir_translate, ctx);
  dir_context *orig_ctx = rdt->orig_ctx;
  // A parent_ino of 0 means that ".." needs no correction.
  if (rdt->parent_ino && namelen == 2 && name[0] == '.' && name[1] == '.') {
    ino = rdt->parent_ino;
  } else if (rdt->cache) {
    // The tree holds just the entries whose number differs, so a miss means the number is already
    // right.
    ovl_cache_entry *p = ovl_cache_entry_find(&rdt->cache->root, name, namelen);
    if (p)
      ino = p->ino;
  }
  return orig_ctx->actor(orig_ctx, name, namelen, offset, ino, d_type);
}

// Reads the upper directory and keeps only names whose reported number differs from the real one.
// rdd.dentry_ stays null, so entries start with ino equal to real_ino and nothing is deferred.
int ovl_dir_read_impure(path *p, list_head *list, rb_root *root) {
  path realpath;
  ovl_cache_entry *e, *n;
  ovl_readdir_data rdd = {};
  rdd.ctx.actor = ovl_fill_plain;
  rdd.list = list;
  rdd.root = root;
  ovl_path_upper(p->dentry, &realpath);
  int err = ovl_dir_read(&realpath, &rdd);
  if (err)
    return err;
  list_for_each_entry_safe(e, n, list, l_node) {
    if (strcmp(e->name, ".") != 0 && strcmp(e->name, "..") != 0) {
      err = ovl_cache_update_ino(p, e);
      if (err)
        return err;
    }
    // The "." and ".." entries were not looked up, so they are equal here and drop out;
    // ovl_iterate_real deals with ".." separately.
    if (e->ino == e->real_ino) {
      list_del(&e->l_node);
      kfree(e);
    } else {
      rb_node **newp = &root->rb_node;
      rb_node *parent = nullptr;
      // A real directory should not list a name twice. The entry is still on the list at this
      // point, so the caller's clean-up frees it.
      if (WARN_ON(ovl_cache_entry_find_link(e->name, static_cast<int>(e->len), &newp, &parent)))
        return -EIO;
      rb_link_node(&e->node, parent, newp);
      rb_insert_color(&e->node, root);
    }
  }
  return 0;
}

// Returns the listing, null if no number needs translating, or an error pointer. No reference is
// taken: the inode owns the listing and a stale one is freed at once, so the pointer must not be
// kept beyond the current read.
ovl_dir_listing *ovl_cache_get_impure(path *p) {
  dentry *d = p->dentry;
  ovl_dir_listing *cache = ovl_dir_cache(d->d_inode);
  if (cache && ovl_dentry_version_get(d) == cache->version)
    return cache;
  ovl_dir_cache_free(d->d_inode);
  ovl_set_dir_cache(d->d_inode, nullptr);
  cache = static_cast<ovl_dir_listing *>(kzalloc(sizeof(*cache), GFP_KERNEL));
  if (!cache)
    return ERR_PTR<ovl_dir_listing>(-ENOMEM);
  INIT_LIST_HEAD(&cache->entries);
  cache->root = RB_ROOT;
  int res = ovl_dir_read_impure(p, &cache->entries, &cache->root);
  if (res) {
    ovl_cache_free(&cache->entries);
    kfree(cache);
    return ERR_PTR<ovl_dir_listing>(res);
  }
  if (list_empty(&cache->entries)) {
    // Nothing here carries another number: the mark can go.
    if (!ovl_want_write(d)) {
      (void)__vfs_removexattr(ovl_dentry_upper(d), OVL_XATTR_IMPURE);
      ovl_drop_write(d);
    }
    // The flag is cleared even if the attribute could not be removed. The attribute removal is
    // best effort, and the flag alone decides whether the next read builds this listing.
    ovl_clear_flag(OVL_IMPURE, d->d_inode);
    kfree(cache);
    return nullptr;
  }
  cache->version = ovl_dentry_version_get(d);
  ovl_set_dir_cache(d->d_inode, cache);
  return cache;
}

bool ovl_is_impure_dir(file *f) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  struct inode *dir = f->f_path.dentry->d_inode;
  // Only an upper directory may be impure (copied-up or moved-in entries).
  return od->is_upper && ovl_test_flag(OVL_IMPURE, dir);
}

// Streams the real directory without keeping a merged listing, correcting numbers on the way.
// Offsets are passed on untouched, so positions remain those of the real file system.
int ovl_iterate_real(file *f, dir_context *ctx) {
  int err;
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  dentry *dir = f->f_path.dentry;
  ovl_readdir_translate rdt = {ctx, nullptr, {ovl_fill_real, ctx->pos}, 0};
  // If the parent is a merge, the real ".." may carry another number than the overlay parent
  // reports, so that number is asked for once up front.
  if (OVL_TYPE_MERGE(ovl_path_type(dir->d_parent))) {
    stat_info st;
    path statpath = f->f_path;
    statpath.dentry = dir->d_parent;
    err = ovl_getattr(&statpath, &st, OVL_STATX_INO, 0);
    if (err)
      return err;
    WARN_ON_ONCE(dir->d_sb->s_dev != st.dev);
    rdt.parent_ino = st.ino;
  }
  if (ovl_is_impure_dir(f)) {
    rdt.cache = ovl_cache_get_impure(&f->f_path);
    if (IS_ERR(rdt.cache))
      return PTR_ERR(rdt.cache);
  }
  err = iterate_dir(od->realfile, &rdt.ctx);
  // The real iteration advanced the wrapper's position; without copying it back the caller would
  // read the same names again.
  ctx->pos = rdt.ctx.pos;
  return err;
}

// Entered with the directory's inode locked, which protects the shared listing and its count. The
// merged listing is built by the first read, not at open.
int ovl_iterate(file *f, dir_context *ctx) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  dentry *d = f->f_path.dentry;
  ovl_cache_entry *p;
  int err;
  if (!ctx->pos)
    ovl_dir_reset(f);
  if (od->is_real) {
    // Numbers of copied-up entries are corrected where they may differ.
    if (ovl_same_sb(d->d_sb) && (ovl_is_impure_dir(f) || OVL_TYPE_MERGE(ovl_path_type(d->d_parent))))
      return ovl_iterate_real(f, ctx);
    return iterate_dir(od->realfile, ctx);
  }
  if (!od->cache) {
    ovl_dir_listing *cache = ovl_cache_get(d);
    if (IS_ERR(cache))
      return PTR_ERR(cache);
    od->cache = cache;
    // The position can be nonzero with no listing yet, for instance after a seek, so the cursor
    // has to be placed rather than set to the start.
    ovl_seek_cursor(od, ctx->pos);
  }
  while (od->cursor != &od->cache->entries) {
    p = list_entry(od->cursor, ovl_cache_entry, l_node);
    if (!p->is_whiteout) {
      // Numbers are filled in on demand and stored in the shared entry, so other readers of this
      // listing do not repeat the lookup.
      if (!p->ino) {
        err = ovl_cache_update_ino(&f->f_path, p);
        if (err)
          return err;
      }
      // False means the caller's buffer is full. Cursor and position have not moved, so the next
      // call begins with this same entry.
      if (!dir_emit(ctx, p->name, static_cast<int>(p->len), p->ino, p->type))
        break;
    }
    // Hidden whiteouts advance the position too, which keeps it in step with ovl_seek_cursor.
    od->cursor = p->l_node.next;
    ctx->pos++;
  }
  return 0;
}

loff_t ovl_dir_llseek(file *f, loff_t offset, int origin) {
  loff_t res;
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  inode_lock(f->f_path.dentry->d_inode);
  // Tests the position before the move, so seeking away from 0 also picks up a changed directory.
  if (!f->f_pos)
    ovl_dir_reset(f);
  if (od->is_real) {
    res = vfs_llseek(od->realfile, offset, origin);
    // The real file keeps its own position, and the overlay file mirrors it.
    f->f_pos = od->realfile->f_pos;
  } else {
    res = -EINVAL;
    switch (origin) {
      case SEEK_CUR:
        // From position 5 an offset of -2 becomes 3; a sum below 0 is refused further down.
        offset += f->f_pos;
        break;
      case SEEK_SET:
        break;
      // SEEK_END and other origins give -EINVAL for a merged directory.
      default:
        goto out_unlock;
    }
    if (offset < 0)
      goto out_unlock;
    // An offset past the last entry is accepted; the cursor then rests on the list head and the
    // next read returns nothing.
    if (offset != f->f_pos) {
      f->f_pos = offset;
      if (od->cache)
        ovl_seek_cursor(od, offset);
    }
    res = offset;
  }
out_unlock:
  inode_unlock(f->f_path.dentry->d_inode);
  return res;
}

int ovl_dir_fsync(file *f, loff_t start, loff_t end, int datasync) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  dentry *d = f->f_path.dentry;
  file *realfile = od->realfile;
  // Nothing in the upper layer means there is nothing of this directory to write out.
  if (!OVL_TYPE_UPPER(ovl_path_type(d)))
    return 0;
  // A directory copied up since the open syncs its upper directory.
  if (!od->is_upper) {
    struct inode *in = f->f_path.dentry->d_inode;
    realfile = od->upperfile;
    if (!realfile) {
      path upperpath;
      ovl_path_upper(d, &upperpath);
      realfile = ovl_path_open(&upperpath, O_RDONLY);
      // The open is done without the lock, so two callers may both get here with a file. The first
      // one stores its file; the second drops its own and uses the stored one.
      inode_lock(in);
      if (!od->upperfile) {
        if (IS_ERR(realfile)) {
          inode_unlock(in);
          return PTR_ERR(realfile);
        }
        od->upperfile = realfile;
      } else {
        if (!IS_ERR(realfile))
          fput(realfile);
        realfile = od->upperfile;
      }
      inode_unlock(in);
    }
  }
  return vfs_fsync_range(realfile, start, end, datasync);
}

int ovl_dir_release(struct inode *in, file *f) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  if (od->cache) {
    // The reference count is not atomic and the inode's listing pointer may change with it, so
    // both need the lock.
    inode_lock(in);
    ovl_cache_put(od, f->f_path.dentry);
    inode_unlock(in);
  }
  fput(od->realfile);
  if (od->upperfile)
    fput(od->upperfile);
  kfree(od);
  return 0;
}

// Opens just the real directory reported by ovl_path_real. The zeroed record leaves the listing,
// cursor and upper file unset, to be filled when first needed.
int ovl_dir_open(struct inode *, file *f) {
  path realpath;
  auto *od = static_cast<ovl_dir_file *>(kzalloc(sizeof(ovl_dir_file), GFP_KERNEL));
  if (!od)
    return -ENOMEM;
  int type = ovl_path_real(f->f_path.dentry, &realpath);
  file *realfile = ovl_path_open(&realpath, static_cast<int>(f->f_flags));
  if (IS_ERR(realfile)) {
    kfree(od);
    return PTR_ERR(realfile);
  }
  od->realfile = realfile;
  od->is_real = !OVL_TYPE_MERGE(type);
  od->is_upper = OVL_TYPE_UPPER(type);
  f->private_data = od;
  return 0;
}

}  // namespace

const file_operations ovl_dir_operations = {
    .llseek = ovl_dir_llseek,
    .read = generic_read_dir,
    .iterate = ovl_iterate,
    .open = ovl_dir_open,
    .release = ovl_dir_release,
    .fsync = ovl_dir_fsync,
};

// Empty means that nothing but whiteouts, "." and ".." is left after merging. The whiteouts stay
// on the list, which ovl_cleanup_whiteouts can then use to remove them.
int ovl_check_empty_dir(dentry *d, list_head *list) {
  ovl_cache_entry *p;
  rb_root root = RB_ROOT;
  int err = ovl_dir_read_merged(d, list, &root);
  if (err)
    return err;
  list_for_each_entry(p, list, l_node) {
    if (p->is_whiteout)
      continue;
    if (p->name[0] == '.') {
      if (p->len == 1)
        continue;
      if (p->len == 2 && p->name[1] == '.')
        continue;
    }
    return -ENOTEMPTY;
  }
  return 0;
}

void ovl_cleanup_whiteouts(dentry *upper, list_head *list) {
  ovl_cache_entry *p;
  inode_lock(upper->d_inode);
  list_for_each_entry(p, list, l_node) {
    if (!p->is_whiteout)
      continue;
    dentry *d = lookup_one_len(p->name, upper, static_cast<int>(p->len));
    if (IS_ERR(d)) {
      pr_err("overlayfs: lookup '%s/%.*s' failed (%i)\n", reinterpret_cast<const char *>(upper->d_name.name),
             static_cast<int>(p->len), p->name, PTR_ERR<int>(d));
      continue;
    }
    // The whiteout may have come from a lower layer, in which case upper has no such name and
    // there is nothing to remove.
    if (d->d_inode)
      (void)ovl_cleanup(upper->d_inode, d);
    dput(d);
  }
  inode_unlock(upper->d_inode);
}

namespace {

// It leaves rdd->count at 0, so ovl_dir_read stops after a single pass.
int ovl_check_d_type(dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned d_type) {
  auto *rdd = container_of(ctx, ovl_readdir_data, ctx);
  // File systems can report a type for these two even when they give none for other names, so they
  // prove nothing.
  if (!strncmp(name, ".", static_cast<size_t>(namelen)) || !strncmp(name, "..", static_cast<size_t>(namelen)))
    return 0;
  if (d_type != DT_UNKNOWN)
    rdd->d_type_supported = true;
  return 0;
}

}  // namespace

// The directory needs at least one name besides "." and ".."; without one the result is 0 whatever
// the file system supports.
int ovl_check_d_type_supported(path *realpath) {
  ovl_readdir_data rdd = {};
  rdd.ctx.actor = ovl_check_d_type;
  int err = ovl_dir_read(realpath, &rdd);
  if (err)
    return err;
  return rdd.d_type_supported;
}

namespace {

// Empties one directory. It is read before its inode is locked, since iterate_dir takes that lock
// itself, and the names gathered are then removed under the lock.
void ovl_workdir_cleanup_recurse(path *p, int level) {
  LIST_HEAD(list);
  rb_root root = RB_ROOT;
  ovl_cache_entry *e;
  struct inode *dir = p->dentry->d_inode;
  ovl_readdir_data rdd = {};
  rdd.ctx.actor = ovl_fill_merge;
  rdd.list = &list;
  rdd.root = &root;
  int err = ovl_dir_read(p, &rdd);
  if (err)
    goto out;
  inode_lock(dir);
  list_for_each_entry(e, &list, l_node) {
    if (e->name[0] == '.') {
      if (e->len == 1)
        continue;
      if (e->len == 2 && e->name[1] == '.')
        continue;
    }
    dentry *d = lookup_one_len(e->name, p->dentry, static_cast<int>(e->len));
    if (IS_ERR(d))
      continue;
    if (d->d_inode)
      ovl_workdir_cleanup(dir, p->mnt, d, level);
    dput(d);
  }
  inode_unlock(dir);
out:
  ovl_cache_free(&list);
}

}  // namespace

// Bounds the recursion. From level 0 a non-empty directory is emptied at level 1, and a non-empty
// one inside it at level 2; there each entry just gets one ovl_cleanup and nothing deeper is
// opened.
void ovl_workdir_cleanup(struct inode *dir, vfsmount *mnt, dentry *d, int level) {
  if (!d_is_dir(d) || level > 1) {
    (void)ovl_cleanup(dir, d);
    return;
  }
  // Tried first because an empty directory needs no reading. Any failure leads to emptying it and
  // trying once more.
  int err = vfs_rmdir(dir, d);
  if (err) {
    path p = {mnt, d};
    // The parent is let go while the child is read and emptied, then locked again because the
    // removal and the caller both need it held.
    inode_unlock(dir);
    ovl_workdir_cleanup_recurse(&p, level + 1);
    inode_lock(dir);
    (void)ovl_cleanup(dir, d);
  }
}

// Checks the index entries one by one and stops at the first that can be neither verified nor
// removed, returning that error.
int ovl_indexdir_cleanup(dentry *d, vfsmount *mnt, path *lowerstack, unsigned numlower) {
  LIST_HEAD(list);
  rb_root root = RB_ROOT;
  ovl_cache_entry *p;
  struct inode *dir = d->d_inode;
  path pth = {mnt, d};
  ovl_readdir_data rdd = {};
  rdd.ctx.actor = ovl_fill_merge;
  rdd.list = &list;
  rdd.root = &root;
  int err = ovl_dir_read(&pth, &rdd);
  if (err)
    goto out;
  inode_lock(dir);
  list_for_each_entry(p, &list, l_node) {
    if (p->name[0] == '.') {
      if (p->len == 1)
        continue;
      if (p->len == 2 && p->name[1] == '.')
        continue;
    }
    // A failed lookup ends the check here, unlike in the work directory clean-up, where the entry
    // is skipped.
    dentry *index = lookup_one_len(p->name, d, static_cast<int>(p->len));
    if (IS_ERR(index)) {
      err = PTR_ERR(index);
      break;
    }
    err = ovl_verify_index(index, lowerstack, numlower);
    // An index whose origin is gone, or that no name uses, is removed.
    if (err == -ESTALE || err == -ENOENT)
      err = ovl_cleanup(dir, index);
    // Done before the error is tested, so the reference is dropped on the way out of the loop as
    // well.
    dput(index);
    if (err)
      break;
  }
  inode_unlock(dir);
out:
  // Reached from a failed read too; the list may then hold the names gathered before the error.
  ovl_cache_free(&list);
  if (err)
    pr_err("overlayfs: failed index dir cleanup (%i)\n", err);
  return err;
}

}  // namespace zavik
