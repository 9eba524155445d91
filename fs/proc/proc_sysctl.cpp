// /proc/sys: the registered sysctl tables kept as a tree of directories and
// shown under /proc/sys, with their own permission rules; reads and writes go
// to each entry's handler. The tree, the headers' counters and their inode
// lists change only in stretches that do not sleep, which on this one
// non-preemptive processor needs no lock; the stretches that sleep hold the
// records they use by nreg or used and look again afterwards.
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include "internal.h"

namespace zavik {

// Keeps each directory as a header with a tree of names, and each registered table as a header
// whose nodes hang in its directory's tree. Registration walks the path, makes missing directories
// and inserts the header; a table of another set is also represented in the global set, by link
// entries that lookup and readdir follow to the set chosen for the caller. Three counters carry a
// header's life: nreg for registrations and children, used for calls in progress, count for the
// memory. The last nreg starts the removal, which waits until used is 0.
sysctl_table sysctl_mount_point[] = {{}};

namespace {

constexpr umode_t DIR_MODE = S_IFDIR | 0555;
// Marks an entry of the global set that stands for one in another set. It is not shown as a
// symbolic link: lookup and readdir replace it by its target.
constexpr umode_t LINK_MODE = S_IFLNK | 0777;
// The path walker's flag for a walk that holds no references.
constexpr unsigned int LOOKUP_RCU = 0x40;
constexpr unsigned int POLLIN = 0x1, POLLPRI = 0x2, POLLERR = 0x8, POLLHUP = 0x10, POLLRDNORM = 0x40;
constexpr unsigned int DEFAULT_POLLMASK = 0x45;

// The table behind the root directory of the global set and of those made by setup_sysctl_set. The
// name is empty, so a printed path starts with "/".
sysctl_table root_table[] = {{"", nullptr, 0, DIR_MODE, nullptr, nullptr, nullptr, nullptr, nullptr}, {}};

// The first nreg belongs to no registration, so balanced drops never bring it to 0. The record is
// static and must not reach free_head.
sysctl_root sysctl_table_root = {
    .default_set = {.is_seen = nullptr,
                    .dir = {.header = {.table = root_table,
                                       .used = 0,
                                       .count = 1,
                                       .nreg = 1,
                                       .unregistering = nullptr,
                                       .table_arg = root_table,
                                       .root = &sysctl_table_root,
                                       .set = &sysctl_table_root.default_set,
                                       .parent = nullptr,
                                       .nodes = nullptr,
                                       .inodes = {},
                                       .rcu = {}},
                            .root = {}}},
    .lookup = nullptr,
    .set_ownership = nullptr,
    .permissions = nullptr,
};

// Declared ahead because proc_sys_make_inode stores their addresses, while their initialisers name
// functions that come later.
extern const inode_operations proc_sys_inode_operations;
extern const inode_operations proc_sys_dir_operations;
extern const file_operations proc_sys_file_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const dentry_operations proc_sys_dentry_operations;

// Stored in unregistering when nobody used the header, so no one waits.
completion *const UNREG_NOBODY = ERR_PTR<completion>(-EINVAL);

// A permanently empty directory is marked in its own table: child of entry 0 holds the address of
// sysctl_mount_point, the same table a caller registers to ask for such a directory.
bool is_empty_dir(const ctl_table_header *head) { return head->table[0].child == sysctl_mount_point; }
void set_empty_dir(sysctl_dir *dir) { dir->header.table[0].child = sysctl_mount_point; }
void clear_empty_dir(sysctl_dir *dir) { dir->header.table[0].child = nullptr; }

// nodes runs parallel to table, so the node's index is the entry's index: nodes[3] belongs to
// table[3]. This holds only while both arrays keep the same order.
sysctl_table *entry_of(const sysctl_node *n) {
  return &n->header->table[n - n->header->nodes];
}

// Plain byte order, a name before its extensions.
int namecmp(const char *name1, size_t len1, const char *name2, size_t len2) {
  size_t minlen = len1 < len2 ? len1 : len2;
  int cmp = memcmp(name1, name2, minlen);
  // "tcp" against "tcp_mem": the first 3 bytes are equal and 3 < 7, so the result is -1.
  if (cmp == 0)
    cmp = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
  return cmp;
}

// Takes no hold: the caller must raise used or nreg before it sleeps if it is to keep the result.
// *phead is written only on a match.
sysctl_table *find_entry(ctl_table_header **phead, sysctl_dir *dir, const char *name, size_t namelen) {
  rb_node *node = dir->root.rb_node;
  while (node) {
    auto *n = rb_entry(node, sysctl_node, node);
    sysctl_table *entry = entry_of(n);
    int cmp = namecmp(name, namelen, entry->procname, strlen(entry->procname));
    if (cmp < 0) {
      node = node->rb_left;
    } else if (cmp > 0) {
      node = node->rb_right;
    } else {
      *phead = n->header;
      return entry;
    }
  }
  return nullptr;
}

// The directory's path from its set's root, each name followed by "/".
void sysctl_print_dir(sysctl_dir *dir) {
  // Parents are printed first: for kernel/random the output is "/", "kernel/", "random/".
  if (dir->header.parent)
    sysctl_print_dir(dir->header.parent);
  pr_cont("%s/", dir->header.table[0].procname);
}

// The header's parent must be set already. A name that exists is refused with -EEXIST and its node
// stays cleared, which lets erase_header undo a header that got in only partly.
int insert_entry(ctl_table_header *head, sysctl_table *entry) {
  rb_node *node = &head->nodes[entry - head->table].node;
  rb_node **p = &head->parent->root.rb_node, *parent = nullptr;
  const char *name = entry->procname;
  size_t namelen = strlen(name);
  while (*p) {
    parent = *p;
    sysctl_table *parent_entry = entry_of(rb_entry(parent, sysctl_node, node));
    int cmp = namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
    if (cmp < 0) {
      p = &(*p)->rb_left;
    } else if (cmp > 0) {
      p = &(*p)->rb_right;
    } else {
      pr_err("sysctl duplicate entry: ");
      sysctl_print_dir(head->parent);
      pr_cont("/%s\n", entry->procname);
      return -EEXIST;
    }
  }
  rb_link_node(node, parent, p);
  rb_insert_color(node, &head->parent->root);
  return 0;
}

// Takes out the header's entries that are in the tree (all of them, or
// those a failed insertion got in).
void erase_header(ctl_table_header *head) {
  for (sysctl_table *entry = head->table; entry->procname; entry++) {
    rb_node *node = &head->nodes[entry - head->table].node;
    if (RB_EMPTY_NODE(node))
      continue;
    rb_erase(node, &head->parent->root);
    // The cleared state is what marks a node as outside the tree, so it has to be restored after
    // the erase.
    RB_CLEAR_NODE(node);
  }
}

// Gives a header one registration, one share of its memory and no users. nodes is null for a set's
// root directory, whose entry hangs in no tree.
void init_header(ctl_table_header *head, sysctl_root *root, sysctl_set *set, sysctl_node *nodes,
                 sysctl_table *table) {
  head->table = table;
  head->table_arg = table;
  head->used = 0;
  head->count = 1;
  head->nreg = 1;
  head->unregistering = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->nodes = nodes;
  INIT_HLIST_HEAD(&head->inodes);
  if (nodes) {
    for (sysctl_table *entry = table; entry->procname; entry++, nodes++) {
      nodes->header = head;
      // Zeroed memory is not the cleared state: without this, erase_header would take a node that
      // was never inserted for a linked one.
      RB_CLEAR_NODE(&nodes->node);
    }
  }
}

// ---- Access guard ----

bool use_table(ctl_table_header *p) {
  // Once unregistering is set no new use begins, so used can only fall and a waiter is sure to be
  // woken when the present users finish.
  if (unlikely(p->unregistering))
    return false;
  p->used++;
  return true;
}

void unuse_table(ctl_table_header *p) {
  // The pointer is a real completion here: UNREG_NOBODY is stored only while used is 0, and
  // use_table refuses from then on, so no later drop can reach this line with it.
  if (!--p->used && unlikely(p->unregistering))
    complete(p->unregistering);
}

ctl_table_header *sysctl_head_grab(ctl_table_header *head) {
  BUG_ON(!head);
  if (!use_table(head))
    return ERR_PTR<ctl_table_header>(-ENOENT);
  return head;
}

void sysctl_head_finish(ctl_table_header *head) {
  if (head)
    unuse_table(head);
}

// The header behind a /proc/sys inode; the /proc/sys directory itself has
// none and stands for the global set's root.
ctl_table_header *grab_header(inode *inode) {
  ctl_table_header *head = PROC_I(inode)->sysctl;
  if (!head)
    head = &sysctl_table_root.default_set.dir.header;
  // A successful grab must be paired with sysctl_head_finish; a missing pair leaves
  // start_unregistering waiting.
  return sysctl_head_grab(head);
}

// Like find_entry, but the header comes back in use. A header being removed counts as a missing
// name, and *phead then keeps its old value, which proc_sys_lookup relies on when it tests h.
sysctl_table *lookup_entry(ctl_table_header **phead, sysctl_dir *dir, const char *name, size_t namelen) {
  ctl_table_header *head;
  sysctl_table *entry = find_entry(&head, dir, name, namelen);
  if (entry && use_table(head))
    *phead = head;
  else
    entry = nullptr;
  return entry;
}

// Passes over entries whose header is being removed. The returned node's header is in use, and the
// caller has to give that use back.
rb_node *first_usable_entry(rb_node *node) {
  for (; node; node = rb_next(node)) {
    auto *n = rb_entry(node, sysctl_node, node);
    if (use_table(n->header))
      return node;
  }
  return nullptr;
}

void first_entry(sysctl_dir *dir, ctl_table_header **phead, sysctl_table **pentry) {
  rb_node *node = first_usable_entry(rb_first(&dir->root));
  *phead = node ? rb_entry(node, sysctl_node, node)->header : nullptr;
  *pentry = node ? entry_of(rb_entry(node, sysctl_node, node)) : nullptr;
}

void next_entry(ctl_table_header **phead, sysctl_table **pentry) {
  ctl_table_header *head = *phead;
  rb_node *node = &head->nodes[*pentry - head->table].node;
  // The present header's use keeps its node in the tree, so the step to the next node comes before
  // unuse_table.
  node = first_usable_entry(rb_next(node));
  unuse_table(head);
  *phead = node ? rb_entry(node, sysctl_node, node)->header : nullptr;
  *pentry = node ? entry_of(rb_entry(node, sysctl_node, node)) : nullptr;
}

// ---- Unregistration ----

void free_head(rcu_head *rcu) { kfree(container_of(rcu, ctl_table_header, rcu)); }

// Drops the /proc inodes and dentries made from a header that is going away.
void proc_sys_prune_dcache(ctl_table_header *head) {
  // Each round unhooks the first inode before doing anything that may sleep, then starts again
  // from the head, so changes to the list meanwhile do no harm to the walk.
  while (!hlist_empty(&head->inodes)) {
    proc_inode *ei = hlist_entry(head->inodes.first, proc_inode, sysctl_inodes);
    hlist_del_init(&ei->sysctl_inodes);
    super_block *sb = ei->vfs_inode.i_sb;
    if (!sb->s_active)  // being shut down: its inodes go with it
      continue;
    // Holds the super block while one of its inodes is handled; deactivate_super below gives the
    // hold back.
    sb->s_active++;
    // Gives nullptr for an inode already being freed, whose dentries need no dropping here.
    inode *node = igrab(&ei->vfs_inode);
    if (node) {
      hlist_node *pos, *tmp;
      for (pos = node->i_dentry.first; pos; pos = tmp) {
        tmp = pos->next;
        d_drop(hlist_entry(pos, dentry, d_u.d_alias));
      }
      iput(node);
    }
    deactivate_super(sb);
  }
}

void start_unregistering(ctl_table_header *p) {
  if (unlikely(p->used)) {
    completion wait;
    init_completion(&wait);
    // Must be set before the sleep, since it stops new uses. The completion lives on this stack
    // and is signalled by the unuse_table that takes used from 1 to 0.
    p->unregistering = &wait;
    wait_for_completion(&wait);
  } else {
    p->unregistering = UNREG_NOBODY;
  }
  // The completion is not touched again: used stays 0 from here on.
  proc_sys_prune_dcache(p);
  // The names leave the tree only now. During the wait above find_entry still met them, so
  // registering an equal name in that time fails with -EEXIST.
  erase_header(p);
}

sysctl_dir *find_subdir(sysctl_dir *dir, const char *name, size_t namelen) {
  ctl_table_header *head;
  sysctl_table *entry = find_entry(&head, dir, name, namelen);
  if (!entry)
    return ERR_PTR<sysctl_dir>(-ENOENT);
  // Only a directory's header is embedded in a sysctl_dir, so the container_of below depends on
  // this test. A file or a link of that name gives -ENOTDIR.
  if (!S_ISDIR(entry->mode))
    return ERR_PTR<sysctl_dir>(-ENOTDIR);
  return container_of(head, sysctl_dir, header);
}

// The directory of the same path in another set.
sysctl_dir *xlate_dir(sysctl_set *set, sysctl_dir *dir) {
  // Climbs to the root, then looks up each name on the way back: net/ipv4 becomes set->dir, its
  // "net", then its "ipv4". An error from any level is passed on unchanged, and nothing is
  // created.
  if (!dir->header.parent)
    return &set->dir;
  sysctl_dir *parent = xlate_dir(set, dir->header.parent);
  if (IS_ERR(parent))
    return parent;
  const char *procname = dir->header.table[0].procname;
  return find_subdir(parent, procname, strlen(procname));
}

// Two directories match whatever their sets. A link matches only when it carries the same root, so
// equal file names from two roots are not taken for one another.
bool is_counterpart(const sysctl_table *link, const sysctl_table *entry, sysctl_root *root) {
  return (S_ISDIR(link->mode) && S_ISDIR(entry->mode)) || (S_ISLNK(link->mode) && link->data == root);
}

void drop_sysctl_table(ctl_table_header *header);

// Releases the links in the global set that stand for a header of another set.
void put_links(ctl_table_header *header) {
  sysctl_set *root_set = &sysctl_table_root.default_set;
  // Entries of the global set are shown directly and have no links.
  if (header->set == root_set)
    return;
  sysctl_dir *core_parent = xlate_dir(root_set, header->parent);
  if (IS_ERR(core_parent))
    return;
  for (sysctl_table *entry = header->table; entry->procname; entry++) {
    ctl_table_header *link_head;
    sysctl_table *link = find_entry(&link_head, core_parent, entry->procname, strlen(entry->procname));
    if (!link || !is_counterpart(link, entry, header->root)) {
      pr_err("sysctl link missing during unregister: ");
      sysctl_print_dir(header->parent);
      pr_cont("/%s\n", entry->procname);
      break;
    }
    // Gives back the nreg that new_links or get_links counted for this entry. The counterpart may
    // also be a real directory, which then merely loses one holder.
    drop_sysctl_table(link_head);
  }
}

void drop_sysctl_table(ctl_table_header *header) {
  sysctl_dir *parent = header->parent;
  // At 0 the header is taken out of the tree, and its parent loses the hold that insert_header
  // took for it. A directory whose last child goes therefore goes too, and so on up towards the
  // root.
  if (--header->nreg)
    return;
  // A header that was never inserted has no parent, and only its memory is released.
  if (parent) {
    put_links(header);
    start_unregistering(header);
  }
  // Inodes made from the header own shares of count as well, so the memory can outlive the removal
  // until proc_sys_evict_inode drops the last one. The free is put off for readers still walking
  // under RCU.
  if (!--header->count)
    call_rcu(&header->rcu, free_head);
  if (parent)
    drop_sysctl_table(&parent->header);
}

// ---- Insertion ----

ctl_table_header *new_links(sysctl_dir *dir, sysctl_table *table, sysctl_root *link_root) {
  // Header, nodes, table and names share one block, so one kfree releases them all. Entries "a"
  // and "bc" need 2 nodes, 3 table entries (the last one empty, as the end) and 2 + 3 = 5 bytes of
  // names.
  size_t nr_entries = 0, name_bytes = 0;
  for (sysctl_table *entry = table; entry->procname; entry++) {
    nr_entries++;
    name_bytes += strlen(entry->procname) + 1;
  }
  auto *links = static_cast<ctl_table_header *>(kzalloc(
      sizeof(ctl_table_header) + sizeof(sysctl_node) * nr_entries + sizeof(sysctl_table) * (nr_entries + 1) +
          name_bytes,
      GFP_KERNEL));
  if (!links)
    return nullptr;
  auto *nodes = reinterpret_cast<sysctl_node *>(links + 1);
  auto *link_table = reinterpret_cast<sysctl_table *>(nodes + nr_entries);
  auto *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
  sysctl_table *link = link_table;
  for (sysctl_table *entry = table; entry->procname; entry++, link++) {
    size_t len = strlen(entry->procname) + 1;
    // The names are copied because the links can outlive this table: another table of the same
    // root with the same names may come to share them through get_links.
    memcpy(link_name, entry->procname, len);
    link->procname = link_name;
    link->mode = LINK_MODE;
    // sysctl_follow_link starts from this root, and is_counterpart compares it.
    link->data = link_root;
    link_name += len;
  }
  init_header(links, dir->header.root, dir->header.set, nodes, link_table);
  // One nreg for each entry, as put_links drops the link header entry by entry; with 3 entries the
  // third drop removes it.
  links->nreg = static_cast<int>(nr_entries);
  return links;
}

// True, with each counterpart's nreg raised, when every entry already has a
// counterpart in dir.
bool get_links(sysctl_dir *dir, sysctl_table *table, sysctl_root *link_root) {
  ctl_table_header *head;
  for (sysctl_table *entry = table; entry->procname; entry++) {
    sysctl_table *link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
    if (!link || !is_counterpart(link, entry, link_root))
      return false;
  }
  // The first pass only checks, so a missing counterpart returns false with nothing to undo.
  // Nothing sleeps between the passes, so each name is found again and head is set.
  for (sysctl_table *entry = table; entry->procname; entry++) {
    (void)find_entry(&head, dir, entry->procname, strlen(entry->procname));
    head->nreg++;
  }
  return true;
}

int insert_header(sysctl_dir *dir, ctl_table_header *header);

int insert_links(ctl_table_header *head) {
  sysctl_set *root_set = &sysctl_table_root.default_set;
  if (head->set == root_set)
    return 0;
  sysctl_dir *core_parent = xlate_dir(root_set, head->parent);
  // A directory that exists only in another set appears in the global set as one link, so
  // xlate_dir gives -ENOTDIR for anything below it. Such entries are reached through that link and
  // need none of their own.
  if (IS_ERR(core_parent))
    return 0;
  if (get_links(core_parent, head->table, head->root))
    return 0;
  // Keeps core_parent registered while the allocation below may sleep; the drop at the end gives
  // the hold back.
  core_parent->header.nreg++;
  ctl_table_header *links = new_links(core_parent, head->table, head->root);
  int err = -ENOMEM;
  if (links) {
    err = 0;
    // The allocation may have slept: another registration may have made them.
    if (get_links(core_parent, head->table, head->root)) {
      kfree(links);
    } else {
      err = insert_header(core_parent, links);
      if (err)
        kfree(links);
    }
  }
  drop_sysctl_table(&core_parent->header);
  return err;
}

int insert_header(sysctl_dir *dir, ctl_table_header *header) {
  // A directory marked permanently empty takes no entries.
  if (is_empty_dir(&dir->header))
    return -EROFS;
  if (header->table == sysctl_mount_point) {
    // Only a directory without entries can be marked. The table registered for this purpose is
    // empty too, so the mark is the only thing that shows; the header stays as the registration to
    // be undone later.
    if (!RB_EMPTY_ROOT(&dir->root))
      return -EINVAL;
    set_empty_dir(dir);
  }
  // The child's hold on its directory, given back by drop_sysctl_table when the child goes, or
  // below on failure. It is taken before insert_links, which may sleep.
  dir->header.nreg++;
  header->parent = dir;
  // The links come first because making them may sleep. The loop below does not, so other tasks
  // see the header's names appear together or not at all.
  int err = insert_links(header);
  if (!err) {
    for (sysctl_table *entry = header->table; entry->procname; entry++) {
      err = insert_entry(header, entry);
      if (err)
        break;
    }
    if (!err)
      return 0;
    erase_header(header);
    put_links(header);
  }
  if (header->table == sysctl_mount_point)
    clear_empty_dir(dir);
  // Without a parent, a later drop_sysctl_table on this header releases only its memory;
  // get_subdir relies on that for a directory it could not insert.
  header->parent = nullptr;
  drop_sysctl_table(&dir->header);
  return err;
}

sysctl_dir *new_dir(sysctl_set *set, const char *name, size_t namelen) {
  // Directory, node, table and name in one block. Entry 0 is the directory's own name in its
  // parent's tree; the second entry stays zero and ends the table.
  auto *dir = static_cast<sysctl_dir *>(
      kzalloc(sizeof(sysctl_dir) + sizeof(sysctl_node) + sizeof(sysctl_table) * 2 + namelen + 1, GFP_KERNEL));
  if (!dir)
    return nullptr;
  auto *node = reinterpret_cast<sysctl_node *>(dir + 1);
  auto *table = reinterpret_cast<sysctl_table *>(node + 1);
  auto *new_name = reinterpret_cast<char *>(table + 2);
  memcpy(new_name, name, namelen);
  // name is a piece of a longer path and carries no zero of its own.
  new_name[namelen] = '\0';
  table[0].procname = new_name;
  table[0].mode = DIR_MODE;
  init_header(&dir->header, set->dir.header.root, set, node, table);
  return dir;
}

// The subdirectory name of dir, made when missing; the walk's hold moves from
// dir to it. An error pointer on failure (dir's hold is released either way).
sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t namelen) {
  sysctl_set *set = dir->header.set;
  sysctl_dir *made = nullptr;
  sysctl_dir *subdir = find_subdir(dir, name, namelen);
  if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
    made = new_dir(set, name, namelen);
    // The allocation may have slept: look again.
    subdir = find_subdir(dir, name, namelen);
    if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
      if (!made) {
        subdir = ERR_PTR<sysctl_dir>(-ENOMEM);
      } else {
        // insert_header counts a hold on dir for the new child, so dir stays registered once the
        // walk lets go of it.
        int err = insert_header(dir, &made->header);
        subdir = err ? ERR_PTR<sysctl_dir>(err) : made;
      }
    }
  }
  if (!IS_ERR(subdir)) {
    // The walk's hold on the subdirectory. A new one starts with nreg 1, this makes 2, and the
    // drop of made at the end leaves 1.
    subdir->header.nreg++;
  } else {
    pr_err("sysctl could not get directory: ");
    sysctl_print_dir(dir);
    pr_cont("/%*.*s %ld\n", static_cast<int>(namelen), static_cast<int>(namelen), name, PTR_ERR(subdir));
  }
  // Released only here, since the hold kept dir registered through the sleep in new_dir and the
  // message above still prints its path.
  drop_sysctl_table(&dir->header);
  // Drops the first nreg from new_dir. If another task made the directory meanwhile, or the
  // insertion failed, made was left out of the tree and this frees it.
  if (made)
    drop_sysctl_table(&made->header);
  return subdir;
}

// ---- Table check ----

__printf(3, 4) int sysctl_err(const char *path, sysctl_table *table, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_format vaf = {fmt, &args};
  pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
  va_end(args);
  return -EINVAL;
}

int sysctl_check_table(const char *path, sysctl_table *table) {
  // The whole table is checked, so every complaint is printed before it is refused. sysctl_err
  // returns only -EINVAL, so joining the results with |= still gives -EINVAL.
  int err = 0;
  for (sysctl_table *entry = table; entry->procname; entry++) {
    // Nested tables have to come through __register_sysctl_paths, which splits them into tables of
    // files.
    if (entry->child)
      err |= sysctl_err(path, entry, "Not a file");
    proc_handler *h = entry->proc_handler;
    // These handlers work on the entry's data and maxlen, so both must be set. A caller's own
    // handler may do without them. The two unsigned ones accept a single value only, hence the
    // exact size.
    if (h == proc_dostring || h == proc_dointvec || h == proc_douintvec || h == proc_douintvec_minmax ||
        h == proc_dointvec_minmax || h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
        h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax) {
      if (!entry->data)
        err |= sysctl_err(path, entry, "No data");
      if (!entry->maxlen)
        err |= sysctl_err(path, entry, "No maxlen");
      else if ((h == proc_douintvec || h == proc_douintvec_minmax) && entry->maxlen != sizeof(unsigned int))
        err |= sysctl_err(path, entry, "array now allowed");
    }
    if (!entry->proc_handler)
      err |= sysctl_err(path, entry, "No proc_handler");
    // Only read and write bits are allowed: 0644 passes, while 0755 & 0666 is 0644, differs from
    // 0755 and is refused.
    if ((entry->mode & 0666) != entry->mode)
      err |= sysctl_err(path, entry, "bogus .mode 0%o", entry->mode);
  }
  return err;
}

// ---- Nested registration ----

char *append_path(const char *path, char *pos, const char *name) {
  // Writes name and "/" at pos and returns the place of the closing zero, where the next name
  // goes. With "net/", position 4 and "ipv4" the buffer holds "net/ipv4/" and the result is
  // position 9. A path that would not fit in PATH_MAX gives nullptr and leaves the buffer as it
  // was.
  size_t namelen = strlen(name);
  if (static_cast<size_t>(pos - path) + namelen + 2 >= PATH_MAX)
    return nullptr;
  memcpy(pos, name, namelen);
  pos[namelen] = '/';
  pos[namelen + 1] = '\0';
  return pos + namelen + 1;
}

int count_subheaders(sysctl_table *table) {
  // An empty table is still registered, as one header without entries.
  if (!table || !table->procname)
    return 1;
  // The files of one level share one header: two files beside a directory that holds one file give
  // 1 + 1 = 2. The result must agree with what register_leaf_sysctl_tables registers, since it
  // sizes the array of subheaders and unregister_sysctl_table walks the array by it.
  int nr_subheaders = 0, has_files = 0;
  for (sysctl_table *entry = table; entry->procname; entry++) {
    if (entry->child)
      nr_subheaders += count_subheaders(entry->child);
    else
      has_files = 1;
  }
  return nr_subheaders + has_files;
}

int register_leaf_sysctl_tables(char *path, char *pos, ctl_table_header ***subheader, sysctl_set *set,
                                sysctl_table *table) {
  // Registers this level's files, then goes down into each directory. *subheader moves past every
  // header made, so after an error the caller knows which ones to undo.
  int nr_files = 0, nr_dirs = 0;
  for (sysctl_table *entry = table; entry->procname; entry++) {
    if (entry->child)
      nr_dirs++;
    else
      nr_files++;
  }
  sysctl_table *files = table, *copy = nullptr;
  // Files beside directories are registered from a copy that holds only them.
  if (nr_dirs && nr_files) {
    copy = static_cast<sysctl_table *>(kcalloc(nr_files + 1, sizeof(sysctl_table), GFP_KERNEL));
    if (!copy)
      return -ENOMEM;
    files = copy;
    sysctl_table *out = copy;
    for (sysctl_table *entry = table; entry->procname; entry++)
      if (!entry->child)
        *out++ = *entry;
  }
  // A table of only directories registers nothing itself.
  if (nr_files || !nr_dirs) {
    ctl_table_header *header = __register_sysctl_table(set, path, files);
    if (!header) {
      kfree(copy);
      return -ENOMEM;
    }
    header->table_arg = copy;  // freed at unregistration (null: nothing to free)
    **subheader = header;
    (*subheader)++;
  }
  for (sysctl_table *entry = table; entry->procname; entry++) {
    if (!entry->child)
      continue;
    char *child_pos = append_path(path, pos, entry->procname);
    if (!child_pos)
      return -ENAMETOOLONG;
    int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
    // Cuts the path back to this level before the next sibling: "net/ipv4/" becomes "net/" again.
    pos[0] = '\0';
    if (err)
      return err;
  }
  return 0;
}

ctl_table_header *__register_sysctl_paths(sysctl_set *set, const ctl_path *path, sysctl_table *table) {
  sysctl_table *table_arg = table;
  int nr_subheaders = count_subheaders(table);
  ctl_table_header *header = nullptr;
  char *new_path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
  if (!new_path)
    return nullptr;
  char *pos = new_path;
  pos[0] = '\0';
  for (const ctl_path *component = path; component->procname; component++) {
    pos = append_path(new_path, pos, component->procname);
    if (!pos)
      goto out;
  }
  // A directory that stands alone at its level is folded into the path, as it needs no header of
  // its own. The count taken above stays right, because such a level adds nothing to it.
  while (table->procname && table->child && !table[1].procname) {
    pos = append_path(new_path, pos, table->procname);
    if (!pos)
      goto out;
    table = table->child;
  }
  if (nr_subheaders == 1) {
    header = __register_sysctl_table(set, new_path, table);
    // The table as the caller passed it, before folding: unregister_sysctl_table counts the
    // headers from it again.
    if (header)
      header->table_arg = table_arg;
  } else {
    header = static_cast<ctl_table_header *>(
        kzalloc(sizeof(ctl_table_header) + sizeof(ctl_table_header *) * nr_subheaders, GFP_KERNEL));
    if (!header)
      goto out;
    // This header is in no directory's tree. It only carries the pointers to the real headers,
    // which lie right behind it.
    auto **subheaders = reinterpret_cast<ctl_table_header **>(header + 1);
    ctl_table_header **subheader = subheaders;
    header->table_arg = table_arg;
    if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
      while (subheader > subheaders) {
        ctl_table_header *subh = *--subheader;
        // Read before the unregistration, which may free subh.
        sysctl_table *copy = subh->table_arg;
        unregister_sysctl_table(subh);
        kfree(copy);
      }
      kfree(header);
      header = nullptr;
    }
  }
out:
  kfree(new_path);
  return header;
}

// ---- Permissions ----

// The owner bits for effective uid 0, else the group bits for a member of
// group 0, else the other bits.
int test_perm(int mode, int op) {
  if (current_euid() == 0)
    mode >>= 6;
  else if (in_egroup_p(0))
    mode >>= 3;
  // Mode 0644 for a member of group 0 has become 064 by the shift, whose low three bits are 4: a
  // read passes and a write gives -EACCES. The bits above those three are masked out.
  if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
    return 0;
  return -EACCES;
}

int sysctl_perm(ctl_table_header *head, sysctl_table *table, int op) {
  sysctl_root *root = head->root;
  // A root's own rule takes the place of the table's mode and may give different callers different
  // rights.
  int mode = root->permissions ? root->permissions(head, table) : table->mode;
  return test_perm(mode, op);
}

bool sysctl_is_seen(ctl_table_header *p) {
  sysctl_set *set = p->set;
  // A set without an is_seen rule is visible to everyone.
  return !p->unregistering && (!set->is_seen || set->is_seen(set));
}

sysctl_set *lookup_header_set(sysctl_root *root) { return root->lookup ? root->lookup(root) : &root->default_set; }

// Replaces a link entry (and its header, whose use moves) by its target.
int sysctl_follow_link(ctl_table_header **phead, sysctl_table **pentry) {
  sysctl_root *root = static_cast<sysctl_root *>((*pentry)->data);
  // The root's lookup picks the set, so one link may lead different callers to different entries
  // of the same path.
  sysctl_set *set = lookup_header_set(root);
  sysctl_dir *dir = xlate_dir(set, (*phead)->parent);
  if (IS_ERR(dir))
    return PTR_ERR<int>(dir);
  const char *procname = (*pentry)->procname;
  ctl_table_header *head = nullptr;
  sysctl_table *entry = find_entry(&head, dir, procname, strlen(procname));
  if (!entry || !use_table(head))
    return -ENOENT;
  // The link's use is given back only after the target's has been taken. On an error nothing was
  // exchanged and the caller still holds the link's header, so it finishes *phead in both cases.
  unuse_table(*phead);
  *phead = head;
  *pentry = entry;
  return 0;
}

inode *proc_sys_make_inode(super_block *sb, ctl_table_header *head, sysctl_table *table) {
  sysctl_root *root = head->root;
  inode *node = new_inode(sb);
  if (!node)
    return ERR_PTR<inode>(-ENOMEM);
  node->i_ino = get_next_ino();
  proc_inode *ei = PROC_I(node);
  // Removal may have begun while new_inode slept. The inode has taken no share of the header yet,
  // so iput alone undoes it.
  if (unlikely(head->unregistering)) {
    iput(node);
    return ERR_PTR<inode>(-ENOENT);
  }
  ei->sysctl = head;
  ei->sysctl_entry = table;
  // The list lets proc_sys_prune_dcache find this inode. The share of count keeps the header's
  // memory until the inode is evicted, but does not keep the table registered.
  hlist_add_head(&ei->sysctl_inodes, &head->inodes);
  head->count++;
  node->i_mtime = node->i_atime = node->i_ctime = current_time(node);
  node->i_mode = table->mode;
  if (!S_ISDIR(table->mode)) {
    // A file's table mode has permission bits only, as sysctl_check_table demands, so the type is
    // added here.
    node->i_mode |= S_IFREG;
    node->i_op = &proc_sys_inode_operations;
    node->i_fop = &proc_sys_file_operations;
  } else {
    node->i_mode |= S_IFDIR;
    node->i_op = &proc_sys_dir_operations;
    node->i_fop = &proc_sys_dir_file_operations;
    if (is_empty_dir(head))
      make_empty_dir_inode(node);
  }
  if (root->set_ownership) {
    root->set_ownership(head, table, &node->i_uid, &node->i_gid);
  } else {
    node->i_uid = 0;
    node->i_gid = 0;
  }
  return node;
}

// ---- Inode and file operations ----

dentry *proc_sys_lookup(inode *dir, dentry *d, unsigned int) {
  ctl_table_header *head = grab_header(dir);
  if (IS_ERR(head))
    return ERR_CAST<dentry>(head);
  sysctl_dir *ctl_dir = container_of(head, sysctl_dir, header);
  ctl_table_header *h = nullptr;
  // A missing name returns this without a d_add, so no negative dentry is left to hide a table
  // registered later.
  dentry *err = ERR_PTR<dentry>(-ENOENT);
  sysctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(d->d_name.name), name_len(d->d_name));
  if (p) {
    int ret = S_ISLNK(p->mode) ? sysctl_follow_link(&h, &p) : 0;
    err = ERR_PTR<dentry>(ret);
    if (!ret) {
      inode *node = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
      if (IS_ERR(node)) {
        err = ERR_CAST<dentry>(node);
      } else {
        // Set before d_add makes the dentry visible to other lookups, which need its compare and
        // revalidate rules.
        d_set_d_op(d, &proc_sys_dentry_operations);
        d_add(d, node);
        err = nullptr;
      }
    }
  }
  if (h)
    sysctl_head_finish(h);
  sysctl_head_finish(head);
  return err;
}

ssize_t proc_sys_call_handler(file *filp, void __user *buf, size_t count, loff_t *ppos, int write) {
  inode *node = filp->f_inode;
  ctl_table_header *head = grab_header(node);
  if (IS_ERR(head))
    return PTR_ERR(head);
  sysctl_table *table = PROC_I(node)->sysctl_entry;
  ssize_t error = -EPERM;
  // The rights are checked again at each call: they may have changed since open.
  if (!sysctl_perm(head, table, write ? PERM_WRITE : PERM_READ)) {
    error = -EINVAL;
    if (table->proc_handler) {
      size_t res = count;
      // The handler leaves in res the number of bytes it dealt with: a return of 0 with res 3
      // makes the call return 3. The header stays in use meanwhile and unregistration waits for
      // that, so a handler that unregistered its own table would wait for itself.
      error = table->proc_handler(table, write, buf, &res, ppos);
      if (!error)
        error = static_cast<ssize_t>(res);
    }
  }
  sysctl_head_finish(head);
  return error;
}

ssize_t proc_sys_read(file *filp, char __user *buf, size_t count, loff_t *ppos) {
  return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

ssize_t proc_sys_write(file *filp, const char __user *buf, size_t count, loff_t *ppos) {
  return proc_sys_call_handler(filp, const_cast<char __user *>(buf), count, ppos, 1);
}

int proc_sys_open(inode *node, file *filp) {
  ctl_table_header *head = grab_header(node);
  if (IS_ERR(head))
    return PTR_ERR<int>(head);
  sysctl_table *table = PROC_I(node)->sysctl_entry;
  // Remembers the event count at open, so that the first poll reports only changes made after it.
  if (table->poll)
    filp->private_data = reinterpret_cast<void *>(static_cast<uintptr_t>(atomic_read(&table->poll->event)));
  sysctl_head_finish(head);
  return 0;
}

// Queues the poller on the entry's record; a change of its event count
// since this file last looked reports readable, error and priority.
unsigned int proc_sys_poll(file *filp, poll_table_struct *wait) {
  inode *node = filp->f_inode;
  ctl_table_header *head = grab_header(node);
  if (IS_ERR(head))
    return POLLERR | POLLHUP;
  sysctl_table *table = PROC_I(node)->sysctl_entry;
  unsigned int ret = DEFAULT_POLLMASK;
  if (table->proc_handler && table->poll) {
    auto event = static_cast<uintptr_t>(atomic_read(&table->poll->event));
    poll_wait(filp, &table->poll->wait, wait);
    if (reinterpret_cast<uintptr_t>(filp->private_data) != event) {
      // Remembered, so one change is reported once to each open file.
      filp->private_data = reinterpret_cast<void *>(event);
      ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
  }
  sysctl_head_finish(head);
  return ret;
}

// Finds or makes the entry's dentry under the directory being read and emits it.
bool proc_sys_fill_cache(file *filp, dir_context *ctx, ctl_table_header *head, sysctl_table *table) {
  dentry *dir = filp->f_path.dentry;
  const char *name = table->procname;
  unsigned int len = static_cast<unsigned int>(strlen(name));
  hashlen_name qname = {hashlen_string(dir, name), reinterpret_cast<const unsigned char *>(name)};
  dentry *child = d_lookup(dir, &qname);
  if (!child) {
    child = d_alloc(dir, &qname);
    if (!child)
      return false;
    inode *node = proc_sys_make_inode(dir->d_sb, head, table);
    if (IS_ERR(node)) {
      dput(child);
      return false;
    }
    d_set_d_op(child, &proc_sys_dentry_operations);
    d_add(child, node);
  }
  inode *node = child->d_inode;
  // Number and type are read before dput gives up the dentry that keeps the inode.
  u64 ino = node->i_ino;
  // The type sits in the top four bits of the mode: 0040000 >> 12 is 4 for a directory and 0100000
  // >> 12 is 8 for a regular file, the values a directory entry carries.
  unsigned type = node->i_mode >> 12;
  dput(child);
  return dir_emit(ctx, name, static_cast<int>(len), ino, type);
}

bool proc_sys_link_fill_cache(file *filp, dir_context *ctx, ctl_table_header *head, sysctl_table *table) {
  // A second use of the link's header: sysctl_follow_link gives one back when it moves to the
  // target, while the listing loop still needs its own for next_entry.
  head = sysctl_head_grab(head);
  if (IS_ERR(head))
    return false;
  bool ret = true;
  // A link that cannot be followed is left out of the listing.
  if (!sysctl_follow_link(&head, &table))
    ret = proc_sys_fill_cache(filp, ctx, head, table);
  sysctl_head_finish(head);
  return ret;
}

bool scan(ctl_table_header *head, sysctl_table *table, loff_t *pos, file *filp, dir_context *ctx) {
  // Positions 0 and 1 are the dots. With ctx->pos 4 the entries at 2 and 3 are passed over, and
  // the one at 4 is emitted and leaves ctx->pos at 5. If emitting fails, ctx->pos is unchanged and
  // the next call tries that entry again.
  if ((*pos)++ < ctx->pos)
    return true;
  bool res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(filp, ctx, head, table)
                                  : proc_sys_fill_cache(filp, ctx, head, table);
  if (res)
    ctx->pos = *pos;
  return res;
}

int proc_sys_readdir(file *filp, dir_context *ctx) {
  ctl_table_header *head = grab_header(filp->f_inode);
  if (IS_ERR(head))
    return PTR_ERR<int>(head);
  sysctl_dir *ctl_dir = container_of(head, sysctl_dir, header);
  if (dir_emit_dots(filp, ctx)) {
    loff_t pos = 2;
    ctl_table_header *h;
    sysctl_table *entry;
    for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
      if (!scan(h, entry, &pos, filp, ctx)) {
        // Leaving early skips next_entry, which would have given back the use of h.
        sysctl_head_finish(h);
        break;
      }
    }
  }
  sysctl_head_finish(head);
  return 0;
}

int proc_sys_permission(inode *node, int mask) {
  // Nothing under /proc/sys can be executed.
  if ((mask & PERM_EXEC) && S_ISREG(node->i_mode))
    return -EACCES;
  ctl_table_header *head = grab_header(node);
  if (IS_ERR(head))
    return PTR_ERR<int>(head);
  sysctl_table *table = PROC_I(node)->sysctl_entry;
  int error;
  if (!table)  // the /proc/sys directory itself: r-xr-xr-x
    error = (mask & PERM_WRITE) ? -EACCES : 0;
  else
    error = sysctl_perm(head, table, mask & ~PERM_NOT_BLOCK);
  sysctl_head_finish(head);
  return error;
}

int proc_sys_setattr(dentry *d, iattr *attr) {
  // Mode and owner come from the table and its root and cannot be changed. Other requests are
  // accepted, such as the size change that comes with a truncating open.
  if (attr->ia_valid & (IA_MODE | IA_UID | IA_GID))
    return -EPERM;
  int error = setattr_prepare(d, attr);
  if (error)
    return error;
  setattr_copy(d->d_inode, attr);
  return 0;
}

int proc_sys_getattr(const path *p, stat_info *stat, u32, unsigned int) {
  inode *node = p->dentry->d_inode;
  ctl_table_header *head = grab_header(node);
  if (IS_ERR(head))
    return PTR_ERR<int>(head);
  sysctl_table *table = PROC_I(node)->sysctl_entry;
  generic_fillattr(node, stat);
  // The type comes from the inode and the permission bits from the table, so a mode changed in the
  // table after the inode was made shows here.
  if (table)
    stat->mode = static_cast<umode_t>((stat->mode & S_IFMT) | table->mode);
  sysctl_head_finish(head);
  return 0;
}

int proc_sys_revalidate(dentry *d, unsigned int flags) {
  // Makes the path walker come back with references held.
  if (flags & LOOKUP_RCU)
    return -ECHILD;
  // A result of 0 makes the walker drop the dentry and look the name up again. sysctl is set here
  // because these operations go only to dentries of inodes from proc_sys_make_inode.
  return !PROC_I(d->d_inode)->sysctl->unregistering;
}

// True once removal has begun, so the dentry is not kept cached after its last user.
int proc_sys_delete(const dentry *d) { return !!PROC_I(d->d_inode)->sysctl->unregistering; }

// Returns 0 for a match. Dentries of several sets can have the same name under one directory, so
// one whose set the caller may not see counts as different, and the search goes on to the caller's
// own.
int proc_sys_compare(const dentry *d, unsigned int len, const char *str, const hashlen_name *name) {
  inode *node = d->d_inode;
  // An RCU walk can meet a dentry that is just losing its inode, hence this test and the one for a
  // null header below.
  if (!node)
    return 1;
  if (name_len(*name) != len || memcmp(name->name, str, len))
    return 1;
  ctl_table_header *head = PROC_I(node)->sysctl;
  return !head || !sysctl_is_seen(head);
}

ssize_t sysctl_read_dir(file *, char __user *, size_t, loff_t *) { return -EISDIR; }

const inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission, .setattr = proc_sys_setattr, .getattr = proc_sys_getattr};
const inode_operations proc_sys_dir_operations = {.lookup = proc_sys_lookup,
                                                  .permission = proc_sys_permission,
                                                  .setattr = proc_sys_setattr,
                                                  .getattr = proc_sys_getattr};
const file_operations proc_sys_file_operations = {.llseek = default_llseek,
                                                  .read = proc_sys_read,
                                                  .write = proc_sys_write,
                                                  .poll = proc_sys_poll,
                                                  .open = proc_sys_open};
const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek, .read = sysctl_read_dir, .iterate_shared = proc_sys_readdir};
const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
};

}  // namespace

// ---- Public interface ----

ctl_table_header *__register_sysctl_table(sysctl_set *set, const char *path, sysctl_table *table) {
  size_t nr_entries = 0;
  for (sysctl_table *entry = table; entry->procname; entry++)
    nr_entries++;
  auto *header = static_cast<ctl_table_header *>(
      kzalloc(sizeof(ctl_table_header) + sizeof(sysctl_node) * nr_entries, GFP_KERNEL));
  if (!header)
    return nullptr;
  auto *nodes = reinterpret_cast<sysctl_node *>(header + 1);
  init_header(header, set->dir.header.root, set, nodes, table);
  // Checked before the walk, so a refused table leaves no directories behind.
  if (sysctl_check_table(path, table))
    goto fail;

  {
    sysctl_dir *dir = &set->dir;
    dir->header.nreg++;  // held while the walk passes through it
    const char *name = path;
    // For "net/ipv4" the loop runs for "net" and "ipv4" and ends at the empty rest. Leading,
    // double and trailing slashes are skipped, and an empty path puts the table in the set's root.
    for (;;) {
      while (*name == '/')
        name++;
      const char *next = strchr(name, '/');
      size_t namelen = next ? static_cast<size_t>(next - name) : strlen(name);
      if (!namelen)
        break;
      dir = get_subdir(dir, name, namelen);
      // get_subdir has already released the hold on the directory it started from, so only the
      // header is left to free.
      if (IS_ERR(dir))
        goto fail;
      name += namelen;
    }
    int err = insert_header(dir, header);
    // Ends the walk's hold. After a success the new header's own hold keeps the directory; after a
    // failure this drop also removes directories that were made only for this table.
    drop_sysctl_table(&dir->header);
    if (!err)
      return header;
  }
fail:
  kfree(header);
  dump_stack();
  return nullptr;
}

ctl_table_header *register_sysctl(const char *path, sysctl_table *table) {
  return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

ctl_table_header *register_sysctl_paths(const ctl_path *path, sysctl_table *table) {
  return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

ctl_table_header *register_sysctl_table(sysctl_table *table) {
  static const ctl_path null_path[] = {{}};
  return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(ctl_table_header *header) {
  if (!header)
    return;
  // Counted again from the table, so a nested table must stay in place and unchanged until it is
  // unregistered. More than 1 means the carrier header from __register_sysctl_paths, with its
  // array behind it.
  int nr_subheaders = count_subheaders(header->table_arg);
  if (unlikely(nr_subheaders > 1)) {
    auto **subheaders = reinterpret_cast<ctl_table_header **>(header + 1);
    for (int i = nr_subheaders - 1; i >= 0; i--) {
      ctl_table_header *subh = subheaders[i];
      // Read first, as unregistering may free subh. It is null for a table that was registered
      // without a copy, which kfree accepts.
      sysctl_table *copy = subh->table_arg;
      unregister_sysctl_table(subh);
      kfree(copy);
    }
    kfree(header);
    return;
  }
  // This gives up the registration's nreg. When it was the last one, the return comes only after
  // the calls inside the table's handlers have ended, and no new ones can start.
  drop_sysctl_table(header);
}

void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *)) {
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  // No nodes: the root directory is reached through the set itself and hangs in no tree.
  init_header(&set->dir.header, root, set, nullptr, root_table);
}

// Every table of the set must have been unregistered by now; an entry still present only raises a
// warning.
void retire_sysctl_set(sysctl_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

void proc_sys_poll_notify(sysctl_poll *poll) {
  if (!poll)
    return;
  // Raised before the wake-up, so a woken poller already finds a count different from the one it
  // saved.
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}

void proc_sys_evict_inode(inode *node, ctl_table_header *head) {
  proc_inode *ei = PROC_I(node);
  // proc_sys_prune_dcache may have unhooked the inode already.
  if (!hlist_unhashed(&ei->sysctl_inodes))
    hlist_del_init(&ei->sysctl_inodes);
  // Gives back the share that proc_sys_make_inode took. When the table was unregistered earlier
  // and this was the last inode, the header's memory goes here.
  if (!--head->count)
    call_rcu(&head->rcu, free_head);
}

int __init proc_sys_init() {
  proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
  if (!proc_sys_root)
    return -ENOMEM;
  // Lookup and listing below "sys" go to the sysctl tree instead of the registry. The inode of
  // this directory carries no header, which grab_header answers with the root of the global set.
  proc_sys_root->proc_iops = &proc_sys_dir_operations;
  proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
  proc_sys_root->nlink = 0;
  return sysctl_init();
}

}  // namespace zavik
