// The kernfs node tree: references and active references, the hashed sibling
// order, creation and activation, removal that drains active references
// before unlinking, renaming, names and paths; and the directory operations
// the VFS calls (lookup, revalidation, reading, forwarded changes).
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernfs.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "kernfs-internal.h"

namespace zavik {

// Serialises changes to the sibling trees, activation and removal. A node starts with one creation
// reference in count and a deactivated active count. kernfs_add_one hashes and links it, and
// kernfs_activate then lets callers take active references. Removal turns the active count
// negative again, waits for the remaining holders, unlinks the node and drops the creation
// reference. A plain reference keeps only the memory; an active one holds off the end of removal.
// kernfs_rename_lock nests inside this mutex.
DEFINE_MUTEX(kernfs_mutex);

namespace {

kmem_cache *kernfs_node_cache;
// Guards parent and name against renames for readers without the tree
// mutex, and the shared path buffer.
DEFINE_SPINLOCK(kernfs_rename_lock);
// Too large for a kernel stack, so it is shared: path walks and the pr_cont helpers use it only
// while holding kernfs_rename_lock.
char kernfs_pr_cont_buf[PATH_MAX];
// Covers the number allocator of a root together with last_ino and next_generation, so that a
// number and its generation are chosen as one step.
DEFINE_SPINLOCK(kernfs_idr_lock);

// Directory position meaning that everything was read. kernfs_name_hash stays below it, so no
// child can sit at this position.
constexpr loff_t KERNFS_POS_END = 0x7fffffff;

// Orders by hash, then tag pointer, then name. The hash comes first because directory reads use it
// as their position; the name settles collisions, so two names with equal hashes can coexist.
int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const kernfs_node *kn) {
  if (hash < kn->hash)
    return -1;
  if (hash > kn->hash)
    return 1;
  if (reinterpret_cast<uintptr_t>(ns) < reinterpret_cast<uintptr_t>(kn->ns))
    return -1;
  if (reinterpret_cast<uintptr_t>(ns) > reinterpret_cast<uintptr_t>(kn->ns))
    return 1;
  return strcmp(name, kn->name);
}

int kernfs_sd_compare(const kernfs_node *left, const kernfs_node *right) {
  return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

// Needs kn->parent, hash, ns and name set beforehand, since they decide the place in the tree. On
// -EEXIST nothing has been modified, so the caller can simply drop the node.
int kernfs_link_sibling(kernfs_node *kn) {
  rb_node **node = &kn->parent->dir.children.rb_node;
  rb_node *parent = nullptr;
  while (*node) {
    kernfs_node *pos = rb_entry(*node, kernfs_node, rb);
    parent = *node;
    int result = kernfs_sd_compare(kn, pos);
    if (result < 0)
      node = &pos->rb.rb_left;
    else if (result > 0)
      node = &pos->rb.rb_right;
    else
      return -EEXIST;
  }
  rb_link_node(&kn->rb, parent, node);
  rb_insert_color(&kn->rb, &kn->parent->dir.children);
  if (kernfs_type(kn) == KERNFS_DIR)
    kn->parent->dir.subdirs++;
  return 0;
}

// False when kn was not linked: the first unlinker does the clean-up.
bool kernfs_unlink_sibling(kernfs_node *kn) {
  if (RB_EMPTY_NODE(&kn->rb))
    return false;
  if (kernfs_type(kn) == KERNFS_DIR)
    kn->parent->dir.subdirs--;
  rb_erase(&kn->rb, &kn->parent->dir.children);
  // The cleared rb node is the mark for "not linked" that removal and later unlink attempts test;
  // rb_erase alone does not set it.
  RB_CLEAR_NODE(&kn->rb);
  return true;
}

// The deepest node on the first-child chain below pos (pos itself when it
// has no children).
kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos) {
  kernfs_node *last;
  for (;;) {
    last = pos;
    if (kernfs_type(pos) != KERNFS_DIR)
      break;
    rb_node *rbn = rb_first(&pos->dir.children);
    if (!rbn)
      break;
    pos = rb_entry(rbn, kernfs_node, rb);
  }
  return last;
}

// Post-order walk of root's subtree (children first, root last).
kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root) {
  if (!pos)
    return kernfs_leftmost_descendant(root);
  if (pos == root)
    return nullptr;
  rb_node *rbn = rb_next(&pos->rb);
  if (rbn)
    return kernfs_leftmost_descendant(rb_entry(rbn, kernfs_node, rb));
  return pos->parent;
}

// Does nothing for a node without iattr, which is allocated separately from the node and may be
// absent.
void kernfs_set_times_now(kernfs_node *parent) {
  if (!parent || !parent->iattr)
    return;
  timespec64 now = current_kernel_time64();
  parent->iattr->ia_iattr.ia_ctime = now;
  parent->iattr->ia_iattr.ia_mtime = now;
}

// The tag must be present exactly when the parent has tags enabled; both a missing and a
// superfluous tag are refused with a warning.
bool kernfs_ns_check(kernfs_node *parent, const void *ns, const char *name) {
  bool has_ns = kernfs_ns_enabled(parent);
  if (has_ns != static_cast<bool>(ns)) {
    WARN(1, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
    return false;
  }
  return true;
}

// Returns an unlinked node with one reference, or null with everything undone. The name is
// duplicated first and released last on the error path. Parent, hash, ns and priv are left for the
// callers to fill in.
kernfs_node *__kernfs_new_node(kernfs_root *root, const char *name, umode_t mode, unsigned flags) {
  const char *dup_name = kstrdup_const(name, GFP_KERNEL);
  if (!dup_name)
    return nullptr;
  auto *kn = static_cast<kernfs_node *>(kmem_cache_alloc(kernfs_node_cache, GFP_KERNEL | __GFP_ZERO));
  if (!kn)
    goto err_out1;
  {
    // Preloading allocates memory while sleeping is still allowed, because the allocation under
    // the spinlock has to be GFP_ATOMIC.
    idr_preload(GFP_KERNEL);
    unsigned long irqflags;
    spin_lock_irqsave(&kernfs_idr_lock, irqflags);
    // Numbers start at 1 and are handed out cyclically, so a freed number is not reused until the
    // range wraps. A result below last_ino shows such a wrap: after 500, getting 7 raises the
    // generation, and the pair of number and generation differs from the one an earlier node 7
    // had.
    int ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
    if (ret >= 0 && static_cast<u32>(ret) < root->last_ino)
      root->next_generation++;
    u32 gen = root->next_generation;
    if (ret >= 0)
      root->last_ino = static_cast<u32>(ret);
    spin_unlock_irqrestore(&kernfs_idr_lock, irqflags);
    idr_preload_end();
    if (ret < 0)
      goto err_out2;
    kn->id.ino = static_cast<u32>(ret);
    kn->id.generation = gen;
  }
  RB_CLEAR_NODE(&kn->rb);
  atomic_set(&kn->count, 1);
  // Starting at the bias makes the count negative, so kernfs_get_active refuses the node until
  // kernfs_activate subtracts the bias.
  atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
  kn->name = dup_name;
  kn->mode = mode;
  kn->flags = static_cast<u16>(flags);
  return kn;
err_out2:
  kmem_cache_free(kernfs_node_cache, kn);
err_out1:
  kfree_const(dup_name);
  return nullptr;
}

// Call with kernfs_mutex held; it is released and retaken while draining, so callers must not rely
// on tree state they read before. A non-root node that is already unlinked returns at once, which
// makes repeated removal harmless.
void __kernfs_remove(kernfs_node *kn) {
  if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
    return;
  // Nothing below can take an active reference from here on.
  kernfs_node *pos = nullptr;
  // Adding the bias keeps the number of current holders readable: with two holders the count
  // becomes bias + 2, and two puts bring it to the bias. The kernfs_active test stops the bias
  // from being added twice.
  while ((pos = kernfs_next_descendant_post(pos, kn)) != nullptr)
    if (kernfs_active(pos))
      atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
  do {
    // Looked up afresh in each round because the tree may have changed while the mutex was
    // dropped. Taking the deepest first child means a directory goes only after its children, and
    // kn itself comes last.
    pos = kernfs_leftmost_descendant(kn);
    // The reference keeps pos while the mutex is dropped below, and its
    // parent too, which might otherwise go once pos is unlinked.
    kernfs_get(pos);
    if (kn->flags & KERNFS_ACTIVATED) {
      kernfs_root *root = kernfs_root_of(pos);
      WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS && kernfs_active(pos));
      // Holders of active references may need the mutex to finish, for example a mkdir callback
      // that creates a node, so waiting with it held could deadlock.
      mutex_unlock(&kernfs_mutex);
      wait_event(root->deactivate_waitq, atomic_read(&pos->active) == KN_DEACTIVATED_BIAS);
      kernfs_drain_open_files(pos);
      mutex_lock(&kernfs_mutex);
    } else {
      WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    }
    // Two callers can drain the same node at once, and only the one that unlinks it drops the
    // creation reference. The root node has no parent and was never linked, so it takes this
    // branch without unlinking. The second put below returns the reference taken at the top of the
    // loop.
    if (!pos->parent || kernfs_unlink_sibling(pos)) {
      kernfs_set_times_now(pos->parent);
      kernfs_put(pos);
    }
    kernfs_put(pos);
  } while (pos != kn);
}

// Needs kernfs_mutex for the lookups and kernfs_rename_lock for the buffer. The path is copied
// because strsep writes into it. Empty parts are skipped, so "/a//b" and "a/b" find the same node,
// and an empty path gives parent itself. A path that does not fit yields null.
kernfs_node *kernfs_walk_ns(kernfs_node *parent, const char *path, const void *ns) {
  size_t len = strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf));
  if (len >= sizeof(kernfs_pr_cont_buf))
    return nullptr;
  char *p = kernfs_pr_cont_buf;
  char *name;
  while ((name = strsep(&p, "/")) && parent) {
    if (*name == '\0')
      continue;
    parent = kernfs_find_ns(parent, name, ns);
  }
  return parent;
}

// Counts the steps from to up to from, stopping at the hierarchy's root if from is not met on the
// way.
size_t kernfs_depth(kernfs_node *from, kernfs_node *to) {
  size_t depth = 0;
  while (to->parent && to != from) {
    depth++;
    to = to->parent;
  }
  return depth;
}

kernfs_node *kernfs_common_ancestor(kernfs_node *a, kernfs_node *b) {
  if (a == b)
    return a;
  kernfs_root *ra = kernfs_root_of(a), *rb = kernfs_root_of(b);
  if (ra != rb)
    return nullptr;
  // The deeper node is first lifted to the level of the other, after which both climb in step
  // until they meet, at the latest at the shared root. Nodes of different hierarchies have no
  // common ancestor and were turned away above.
  size_t da = kernfs_depth(ra->kn, a);
  size_t db = kernfs_depth(rb->kn, b);
  while (da > db) {
    a = a->parent;
    da--;
  }
  while (db > da) {
    b = b->parent;
    db--;
  }
  while (b != a) {
    b = b->parent;
    a = a->parent;
  }
  return a;
}

// Builds a path relative to kn_from: from /a/b to /a/c the common ancestor is a, one step up gives
// "/..", and one step down gives "/c", so the result is "/../c". The return value is the full
// length even if the buffer was too small, so a result of buflen or more means truncation. Callers
// hold kernfs_rename_lock.
int kernfs_path_from_node_locked(kernfs_node *kn_to, kernfs_node *kn_from, char *buf, size_t buflen) {
  if (!kn_to)
    return static_cast<int>(strlcpy(buf, "(null)", buflen));
  if (!kn_from)
    kn_from = kernfs_root_of(kn_to)->kn;
  if (kn_from == kn_to)
    return static_cast<int>(strlcpy(buf, "/", buflen));
  kernfs_node *common = kernfs_common_ancestor(kn_from, kn_to);
  if (WARN_ON(!common))
    return -EINVAL;
  size_t depth_to = kernfs_depth(common, kn_to);
  size_t depth_from = kernfs_depth(common, kn_from);
  if (buflen)
    buf[0] = '\0';
  size_t len = 0;
  // strlcpy returns the length of its source, so len can pass buflen; room then gives 0 and
  // nothing more is written. With buflen 4, "/../c" leaves "/.." in the buffer and returns 5.
  auto room = [&]() { return len < buflen ? buflen - len : 0; };
  for (size_t i = 0; i < depth_from; i++)
    len += strlcpy(buf + (len < buflen ? len : buflen), "/..", room());
  // Walk down from the common ancestor, one level at a time.
  for (size_t i = depth_to; i > 0; i--) {
    kernfs_node *kn = kn_to;
    // Parent links only lead upwards, so each level is found again from kn_to by climbing i - 1
    // steps. The cost is quadratic in the depth, but no extra memory is needed.
    for (size_t j = 1; j < i; j++)
      kn = kn->parent;
    len += strlcpy(buf + (len < buflen ? len : buflen), "/", room());
    len += strlcpy(buf + (len < buflen ? len : buflen), kn->name, room());
  }
  return static_cast<int>(len);
}

int kernfs_name_locked(kernfs_node *kn, char *buf, size_t buflen) {
  if (!kn)
    return static_cast<int>(strlcpy(buf, "(null)", buflen));
  return static_cast<int>(strlcpy(buf, kn->parent ? kn->name : "/", buflen));
}

}  // namespace

// Adding and finding must use this same function, or a linked node could not be found. For "a"
// without a tag, c is 97, so the loop gives (0 + 1552 + 6) * 11 = 17138 before the final
// multiplication and mask.
unsigned int kernfs_name_hash(const char *name, const void *ns) {
  u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
  for (const char *p = name; *p; p++) {
    // Bytes of 0x80 and above are sign-extended explicitly, so the result does not depend on
    // whether plain char is signed.
    u32 c = static_cast<u32>(static_cast<s32>(static_cast<signed char>(*p)));
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  hash = (hash * 0x61C88647u) & 0x7fffffffu;
  // 0, 1 and the end position are taken by directory reads.
  if (hash < 2)
    hash += 2;
  if (hash >= 0x7fffffffu)
    hash = 0x7ffffffe;
  return hash;
}

void kernfs_get(kernfs_node *kn) {
  if (kn) {
    WARN_ON(!atomic_read(&kn->count));
    atomic_inc(&kn->count);
  }
}

// Dropping the last reference frees the node and then drops the reference it held on its parent.
// This runs as a loop, not as recursion, so a long chain of parents does not consume stack.
void kernfs_put(kernfs_node *kn) {
  if (!kn || !atomic_dec_and_test(&kn->count))
    return;
  // Fetched before the loop because the node that leads to the root is freed inside it.
  kernfs_root *root = kernfs_root_of(kn);
  for (;;) {
    kernfs_node *parent = kn->parent;
    WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
              "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
              atomic_read(&kn->active));
    // A link holds a reference on its target, which ends with the link.
    if (kernfs_type(kn) == KERNFS_LINK)
      kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    if (kn->iattr) {
      simple_xattrs_free(&kn->iattr->xattrs);
      kfree(kn->iattr);
    }
    {
      unsigned long irqflags;
      spin_lock_irqsave(&kernfs_idr_lock, irqflags);
      (void)idr_remove(&root->ino_idr, static_cast<int>(kn->id.ino));
      spin_unlock_irqrestore(&kernfs_idr_lock, irqflags);
    }
    kmem_cache_free(kernfs_node_cache, kn);
    kn = parent;
    if (!kn || !atomic_dec_and_test(&kn->count))
      break;
  }
  if (!kn) {
    // The hierarchy's root node went: the root record goes with it.
    idr_destroy(&root->ino_idr);
    kfree(root);
  }
}

// Adds one only while the count is not negative. If the count changed since it was read, the
// exchange fails and the new value is tested again, so a deactivation in between is noticed.
bool kernfs_get_active(kernfs_node *kn) {
  if (!kn)
    return false;
  int v = atomic_read(&kn->active);
  for (;;) {
    if (v < 0)
      return false;
    int old = atomic_cmpxchg(&kn->active, v, v + 1);
    if (old == v)
      return true;
    v = old;
  }
}

void kernfs_put_active(kernfs_node *kn) {
  if (!kn)
    return;
  // The bias is reached exactly when the node is deactivated and this was the last holder; only
  // then can a remover be waiting. In normal use the count is 0 or more and nobody is woken.
  int v = atomic_dec_return(&kn->active);
  if (likely(v != KN_DEACTIVATED_BIAS))
    return;
  wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_break_active_protection(kernfs_node *kn) { kernfs_put_active(kn); }

// A plain increment, without the test in kernfs_get_active, so it succeeds on a deactivated node
// as well. It restores the balance for the put that the caller still has to make; it does not show
// that the node is alive.
void kernfs_unbreak_active_protection(kernfs_node *kn) { atomic_inc(&kn->active); }

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, unsigned flags) {
  kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);
  if (kn) {
    // The child pins its parent until kernfs_put frees the child or a rename moves it elsewhere.
    kernfs_get(parent);
    kn->parent = parent;
  }
  return kn;
}

// On failure the node stays unlinked and still belongs to the caller, who must put it. Errors are
// -EINVAL for a wrong tag or a parent that is no directory, -ENOENT for an empty-only or dying
// parent, and -EEXIST for a duplicate.
int kernfs_add_one(kernfs_node *kn) {
  kernfs_node *parent = kn->parent;
  int ret;
  mutex_lock(&kernfs_mutex);
  ret = -EINVAL;
  if (!kernfs_ns_check(parent, kn->ns, kn->name))
    goto out_unlock;
  if (kernfs_type(parent) != KERNFS_DIR)
    goto out_unlock;
  ret = -ENOENT;
  if (parent->flags & KERNFS_EMPTY_DIR)
    goto out_unlock;
  // A parent not yet activated may still receive children; one that was activated but is no longer
  // active is being removed. Linking below it would add nodes that the deactivation pass has not
  // covered.
  if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
    goto out_unlock;
  kn->hash = kernfs_name_hash(kn->name, kn->ns);
  ret = kernfs_link_sibling(kn);
  if (ret)
    goto out_unlock;
  kernfs_set_times_now(parent);
  mutex_unlock(&kernfs_mutex);
  // kernfs_activate takes the mutex itself, so it is called after the unlock. In a root created
  // deactivated, the creator must activate the nodes, which allows a whole subtree to appear once
  // it is complete.
  if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
    kernfs_activate(kn);
  return 0;
out_unlock:
  mutex_unlock(&kernfs_mutex);
  return ret;
}

void kernfs_activate(kernfs_node *kn) {
  mutex_lock(&kernfs_mutex);
  kernfs_node *pos = nullptr;
  while ((pos = kernfs_next_descendant_post(pos, kn)) != nullptr) {
    // The flag is never cleared here, so a node is activated once at most, and a removed node is
    // not revived by a later call on its parent.
    if (pos->flags & KERNFS_ACTIVATED)
      continue;
    WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
    WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
    atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
    pos->flags |= KERNFS_ACTIVATED;
  }
  mutex_unlock(&kernfs_mutex);
}

// Call with kernfs_mutex held. The result carries no reference and may be inactive, so callers
// that need more take a reference or test kernfs_active.
kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns) {
  if (!kernfs_ns_check(parent, ns, name))
    return nullptr;
  unsigned int hash = kernfs_name_hash(name, ns);
  rb_node *node = parent->dir.children.rb_node;
  while (node) {
    kernfs_node *kn = rb_entry(node, kernfs_node, rb);
    int result = kernfs_name_compare(hash, name, ns, kn);
    if (result < 0)
      node = node->rb_left;
    else if (result > 0)
      node = node->rb_right;
    else
      return kn;
  }
  return nullptr;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns) {
  mutex_lock(&kernfs_mutex);
  kernfs_node *kn = kernfs_find_ns(parent, name, ns);
  // Taken before the mutex is released, since a removal could otherwise free the node first. A
  // null result passes through kernfs_get unchanged.
  kernfs_get(kn);
  mutex_unlock(&kernfs_mutex);
  return kn;
}

kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns) {
  mutex_lock(&kernfs_mutex);
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_rename_lock, irqflags);
  kernfs_node *kn = kernfs_walk_ns(parent, path, ns);
  kernfs_get(kn);
  spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
  mutex_unlock(&kernfs_mutex);
  return kn;
}

kernfs_node *kernfs_find_and_get_node_by_ino(kernfs_root *root, unsigned int ino) {
  rcu_read_lock();
  auto *kn = static_cast<kernfs_node *>(idr_find(&root->ino_idr, static_cast<int>(ino)));
  // A node being freed (count 0) is not taken; the cache keeps the memory a
  // node, and the number check catches reuse for another node.
  if (kn && !atomic_inc_not_zero(&kn->count))
    kn = nullptr;
  if (kn && kn->id.ino != ino) {
    kernfs_put(kn);
    kn = nullptr;
  }
  rcu_read_unlock();
  return kn;
}

kernfs_node *kernfs_get_parent(kernfs_node *kn) {
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_rename_lock, irqflags);
  // Parent is read and referenced under one lock hold; otherwise a rename in between could drop
  // the last reference on the old parent.
  kernfs_node *parent = kn->parent;
  kernfs_get(parent);
  spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
  return parent;
}

// Tells kernfs dentries from others by the superblock operations; a negative dentry gives null
// too.
kernfs_node *kernfs_node_from_dentry(dentry *d) {
  if (d->d_sb->s_op == &kernfs_sops && d->d_inode)
    return kernfs_dentry_node(d);
  return nullptr;
}

kernfs_root *kernfs_create_root(kernfs_syscall_ops *scops, unsigned int flags, void *priv) {
  auto *root = static_cast<kernfs_root *>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
  if (!root)
    return ERR_PTR<kernfs_root>(-ENOMEM);
  idr_init(&root->ino_idr);
  INIT_LIST_HEAD(&root->supers);
  root->next_generation = 1;
  kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
  if (!kn) {
    idr_destroy(&root->ino_idr);
    kfree(root);
    return ERR_PTR<kernfs_root>(-ENOMEM);
  }
  kn->priv = priv;
  kn->dir.root = root;
  root->syscall_ops = scops;
  root->flags = flags;
  root->kn = kn;
  // Has to be ready before the node is activated, because the last put of an active reference may
  // wake this queue.
  init_waitqueue_head(&root->deactivate_waitq);
  if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
    kernfs_activate(kn);
  return root;
}

// Only starts the end of the root: the record is freed by kernfs_put when the last reference on
// the root node goes, which may be later.
void kernfs_destroy_root(kernfs_root *root) { kernfs_remove(root->kn); }

kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, void *priv, const void *ns) {
  kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | mode, KERNFS_DIR);
  if (!kn)
    return ERR_PTR<kernfs_node>(-ENOMEM);
  kn->dir.root = parent->dir.root;
  kn->ns = ns;
  kn->priv = priv;
  int rc = kernfs_add_one(kn);
  if (!rc)
    return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name) {
  kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KERNFS_DIR);
  if (!kn)
    return ERR_PTR<kernfs_node>(-ENOMEM);
  // Set before the node is linked, so no child can slip in; kernfs_add_one and kernfs_rename_ns
  // refuse such a parent.
  kn->flags |= KERNFS_EMPTY_DIR;
  kn->dir.root = parent->dir.root;
  int rc = kernfs_add_one(kn);
  if (!rc)
    return kn;
  kernfs_put(kn);
  return ERR_PTR<kernfs_node>(rc);
}

void kernfs_remove(kernfs_node *kn) {
  mutex_lock(&kernfs_mutex);
  __kernfs_remove(kn);
  mutex_unlock(&kernfs_mutex);
}

// For a caller that holds an active reference on the very node it removes, such as a callback
// running on it. Returns true for the one caller that did the removal and false for the others,
// which return only after it is complete.
bool kernfs_remove_self(kernfs_node *kn) {
  bool ret;
  mutex_lock(&kernfs_mutex);
  // Gives up the caller's own active reference; otherwise the drain in __kernfs_remove would wait
  // for its own caller.
  kernfs_break_active_protection(kn);
  if (!(kn->flags & KERNFS_SUICIDAL)) {
    kn->flags |= KERNFS_SUICIDAL;
    __kernfs_remove(kn);
    kn->flags |= KERNFS_SUICIDED;
    ret = true;
  } else {
    // Another caller removes it; wait until its removal has finished.
    wait_queue_head *waitq = &kernfs_root_of(kn)->deactivate_waitq;
    DEFINE_WAIT(wait);
    for (;;) {
      prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
      // Both conditions are needed: the flag shows that the removal ran, and the count at the bias
      // shows that the winner has also put the active reference restored below. That last put is
      // what wakes this queue.
      if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
        break;
      mutex_unlock(&kernfs_mutex);
      schedule();
      mutex_lock(&kernfs_mutex);
    }
    finish_wait(waitq, &wait);
    WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
    ret = false;
  }
  // Balances the caller's put of the active reference it entered with.
  kernfs_unbreak_active_protection(kn);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns) {
  if (!parent) {
    WARN(1, "kernfs: can not remove '%s', no directory\n", name);
    return -ENOENT;
  }
  mutex_lock(&kernfs_mutex);
  kernfs_node *kn = kernfs_find_ns(parent, name, ns);
  if (kn)
    __kernfs_remove(kn);
  mutex_unlock(&kernfs_mutex);
  // Here kn serves only as a found-or-not flag; the node may already be freed.
  return kn ? 0 : -ENOENT;
}

int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns) {
  if (!kn->parent)
    return -EINVAL;
  mutex_lock(&kernfs_mutex);
  int error = -ENOENT;
  kernfs_node *old_parent;
  const char *old_name = nullptr;
  if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
    goto out;
  error = 0;
  if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
    goto out;
  error = -EEXIST;
  // The mutex stays held from this check to the relinking, so the new place cannot be taken
  // meanwhile. That is why the result of kernfs_link_sibling can be ignored further down.
  if (kernfs_find_ns(new_parent, new_name, new_ns))
    goto out;
  if (strcmp(kn->name, new_name) != 0) {
    error = -ENOMEM;
    new_name = kstrdup_const(new_name, GFP_KERNEL);
    if (!new_name)
      goto out;
  } else {
    // Null now means that the name stays, so only the parent or tag changes and no old name has to
    // be freed.
    new_name = nullptr;
  }
  (void)kernfs_unlink_sibling(kn);
  // Gives the node its reference on the new parent before the switch; the one on the old parent is
  // dropped only after the links are changed.
  kernfs_get(new_parent);
  {
    unsigned long irqflags;
    // Readers that take only this lock see either the old parent and name or the new ones, never a
    // mix.
    spin_lock_irqsave(&kernfs_rename_lock, irqflags);
    old_parent = kn->parent;
    kn->parent = new_parent;
    kn->ns = new_ns;
    if (new_name) {
      old_name = kn->name;
      kn->name = new_name;
    }
    spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
  }
  // Name or tag may have changed, and the hash decides the place in the tree, so it must be
  // recomputed before relinking.
  kn->hash = kernfs_name_hash(kn->name, kn->ns);
  (void)kernfs_link_sibling(kn);
  kernfs_put(old_parent);
  kfree_const(old_name);
  error = 0;
out:
  mutex_unlock(&kernfs_mutex);
  return error;
}

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen) {
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_rename_lock, irqflags);
  int ret = kernfs_name_locked(kn, buf, buflen);
  spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
  return ret;
}

int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen) {
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_rename_lock, irqflags);
  int ret = kernfs_path_from_node_locked(to, from, buf, buflen);
  spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
  return ret;
}

void pr_cont_kernfs_name(kernfs_node *kn) {
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_rename_lock, irqflags);
  (void)kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  pr_cont("%s", kernfs_pr_cont_buf);
  spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
}

void pr_cont_kernfs_path(kernfs_node *kn) {
  unsigned long irqflags;
  spin_lock_irqsave(&kernfs_rename_lock, irqflags);
  int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
  if (sz < 0)
    pr_cont("(error)");
  else if (static_cast<size_t>(sz) >= sizeof(kernfs_pr_cont_buf))
    pr_cont("(name too long)");
  else
    pr_cont("%s", kernfs_pr_cont_buf);
  spin_unlock_irqrestore(&kernfs_rename_lock, irqflags);
}

// ---- Directory operations --------------------------------------------------

namespace {

const void *kernfs_dir_ns(kernfs_node *parent, super_block *sb) {
  return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

dentry *kernfs_iop_lookup(inode *dir, dentry *d, unsigned int) {
  kernfs_node *parent = static_cast<kernfs_node *>(dir->i_private);
  dentry *ret = nullptr;
  mutex_lock(&kernfs_mutex);
  const void *ns = kernfs_dir_ns(parent, dir->i_sb);
  kernfs_node *kn = kernfs_find_ns(parent, reinterpret_cast<const char *>(d->d_name.name), ns);
  inode *inode = nullptr;
  // A missing or dying node is a negative dentry, not an error.
  if (kn && kernfs_active(kn)) {
    inode = kernfs_get_inode(dir->i_sb, kn);
    if (!inode)
      ret = ERR_PTR<dentry>(-ENOMEM);
  }
  // Hashes the dentry even when inode is null, which records the negative result; only a failed
  // inode allocation leaves it out.
  if (!IS_ERR(ret))
    d_add(d, inode);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

// Returns 1 while the dentry still matches the node's parent, name and tag. A rename or removal in
// the tree does not go through the dentry cache, so stale entries are caught here.
int kernfs_dop_revalidate(dentry *d, unsigned int flags) {
  if (flags & 0x40)  // lookup in RCU walk
    return -ECHILD;
  // Negative entries are never trusted, since the name may have been created since; the VFS then
  // looks it up anew.
  if (d_really_is_negative(d))
    return 0;
  kernfs_node *kn = kernfs_dentry_node(d);
  mutex_lock(&kernfs_mutex);
  int valid = 0;
  if (kernfs_active(kn) && kernfs_dentry_node(d->d_parent) == kn->parent &&
      strcmp(reinterpret_cast<const char *>(d->d_name.name), kn->name) == 0 &&
      (!kn->parent || !kernfs_ns_enabled(kn->parent) || kernfs_info(d->d_sb)->ns == kn->ns))
    valid = 1;
  mutex_unlock(&kernfs_mutex);
  return valid;
}

int kernfs_iop_mkdir(inode *dir, dentry *d, umode_t mode) {
  kernfs_node *parent = static_cast<kernfs_node *>(dir->i_private);
  kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
  if (!scops || !scops->mkdir)
    return -EPERM;
  // The active reference keeps the parent from being fully removed while the callback runs. A
  // directory already deactivated gives -ENODEV.
  if (!kernfs_get_active(parent))
    return -ENODEV;
  int ret = scops->mkdir(parent, reinterpret_cast<const char *>(d->d_name.name), mode);
  kernfs_put_active(parent);
  return ret;
}

int kernfs_iop_rmdir(inode *, dentry *d) {
  kernfs_node *kn = kernfs_dentry_node(d);
  kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
  if (!scops || !scops->rmdir)
    return -EPERM;
  if (!kernfs_get_active(kn))
    return -ENODEV;
  // The callback runs with an active reference on the node it is to remove, so a direct
  // kernfs_remove would wait for this caller; kernfs_remove_self is made for this case.
  int ret = scops->rmdir(kn);
  kernfs_put_active(kn);
  return ret;
}

int kernfs_iop_rename(inode *, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags) {
  if (flags)
    return -EINVAL;
  kernfs_node *kn = kernfs_dentry_node(old_dentry);
  kernfs_node *new_parent = static_cast<kernfs_node *>(new_dir->i_private);
  kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
  if (!scops || !scops->rename)
    return -EPERM;
  if (!kernfs_get_active(kn))
    return -ENODEV;
  // Both nodes must be active for the callback, and the first reference is returned if the second
  // is refused.
  if (!kernfs_get_active(new_parent)) {
    kernfs_put_active(kn);
    return -ENODEV;
  }
  int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
  kernfs_put_active(new_parent);
  kernfs_put_active(kn);
  return ret;
}

int kernfs_dir_fop_release(inode *, file *filp) {
  // Drops the reference on the node where an unfinished directory read stopped; after a complete
  // read the pointer is null and nothing happens.
  kernfs_put(static_cast<kernfs_node *>(filp->private_data));
  return 0;
}

// The child at hash position hash (or its nearest neighbour), passing over
// inactive ones and those of another tag; the remembered node is used when
// it still sits at that position.
kernfs_node *kernfs_dir_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos) {
  if (pos) {
    bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
    // Consumes the reference held since the last emit. The pointer stays usable after it because a
    // valid node is still linked and kernfs_mutex is held.
    kernfs_put(pos);
    if (!valid)
      pos = nullptr;
  }
  // The first read after the dots arrives with position 2, the smallest possible hash, so the
  // descent ends at the leftmost child. Position KERNFS_POS_END skips the search and yields null,
  // which ends the listing.
  if (!pos && hash > 1 && hash < KERNFS_POS_END) {
    rb_node *node = parent->dir.children.rb_node;
    while (node) {
      pos = rb_entry(node, kernfs_node, rb);
      if (static_cast<unsigned>(hash) < pos->hash)
        node = node->rb_left;
      else if (static_cast<unsigned>(hash) > pos->hash)
        node = node->rb_right;
      else
        break;
    }
  }
  while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
    rb_node *node = rb_next(&pos->rb);
    pos = node ? rb_entry(node, kernfs_node, rb) : nullptr;
  }
  return pos;
}

// The position is checked again first because the mutex was released while the entry was emitted;
// from there it moves on to the next active child with the same tag.
kernfs_node *kernfs_dir_next_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos) {
  pos = kernfs_dir_pos(ns, parent, hash, pos);
  if (pos) {
    do {
      rb_node *node = rb_next(&pos->rb);
      pos = node ? rb_entry(node, kernfs_node, rb) : nullptr;
    } while (pos && (!kernfs_active(pos) || pos->ns != ns));
  }
  return pos;
}

int kernfs_fop_readdir(file *file, dir_context *ctx) {
  dentry *d = file->f_path.dentry;
  kernfs_node *parent = kernfs_dentry_node(d);
  if (!dir_emit_dots(file, ctx))
    return 0;
  mutex_lock(&kernfs_mutex);
  const void *ns = kernfs_dir_ns(parent, d->d_sb);
  for (kernfs_node *pos = kernfs_dir_pos(ns, parent, ctx->pos, static_cast<kernfs_node *>(file->private_data));
       pos; pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
    const char *name = pos->name;
    // The file type bits of the mode, shifted down, are the directory entry type: S_IFDIR is
    // 0x4000 and gives 4, which is DT_DIR.
    unsigned type = (pos->mode >> 12) & 15;
    int len = static_cast<int>(strlen(name));
    u64 ino = pos->id.ino;
    // Position, node and reference are stored before emitting. If the reader's buffer is full, the
    // return below leaves them in place, and the next call starts with this same entry.
    ctx->pos = pos->hash;
    file->private_data = pos;
    kernfs_get(pos);
    // Emitting may copy to user memory, which can fault and sleep, so the mutex is not held across
    // it.
    mutex_unlock(&kernfs_mutex);
    if (!dir_emit(ctx, name, len, ino, type))
      return 0;
    mutex_lock(&kernfs_mutex);
  }
  mutex_unlock(&kernfs_mutex);
  // The last reference was already consumed by kernfs_dir_next_pos, so the pointer must be cleared
  // or release would put it twice.
  file->private_data = nullptr;
  ctx->pos = KERNFS_POS_END;
  return 0;
}

}  // namespace

const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = nullptr,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
};

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

const file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .iterate_shared = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

// Must run before the first node is created. SLAB_PANIC stops the boot on failure, so no result is
// checked. SLAB_DESTROY_BY_RCU keeps the slab pages for RCU readers, on which
// kernfs_find_and_get_node_by_ino depends, but single objects can be reused at once.
void __init kernfs_init() {
  kernfs_node_cache =
      kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_PANIC | SLAB_DESTROY_BY_RCU, nullptr);
}

}  // namespace zavik
