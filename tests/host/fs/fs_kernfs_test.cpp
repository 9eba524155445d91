// kernfs and sysfs on the host: the hashed sibling order and tag rules,
// removal that waits for active references (the schedule hook plays the
// task inside the callback), renames and paths, link targets, directory
// reads by hash position; sysfs attribute reads and writes through a small
// kobject fixture, open-time permission checks and groups.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/mm.h>
#include <zavik/mount.h>
#include <zavik/radix-tree.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "../../../fs/kernfs/kernfs-internal.h"

using namespace zavik;

namespace {

void vfs_setup() {
  static bool done;
  if (done)
    return;
  done = true;
  radix_tree_init();
  dcache_init_early();
  inode_init_early();
  dcache_init();
  inode_init();
  mnt_init();  // kernfs_init and sysfs_init
}

class Kernfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vfs_setup(); }
  void SetUp() override {
    host::reset_warnings();
    root = kernfs_create_root(nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(root));
  }
  void TearDown() override {
    host::schedule_hook = nullptr;
    kernfs_destroy_root(root);
    while (host::rcu_pending())
      host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  kernfs_node *dir(kernfs_node *parent, const char *name, const void *ns = nullptr) {
    kernfs_node *kn = kernfs_create_dir_ns(parent, name, 0755, nullptr, ns);
    EXPECT_FALSE(IS_ERR(kn)) << name;
    return kn;
  }
  long live = host::kmalloc_live();
  kernfs_root *root = nullptr;
};

TEST_F(Kernfs, HashAvoidsReadPositionsAndOrdersSiblings) {
  for (int i = 0; i < 20000; i++) {
    char name[16];
    snprintf(name, sizeof name, "n%d", i);
    unsigned h = kernfs_name_hash(name, nullptr);
    ASSERT_GE(h, 2u);
    ASSERT_LE(h, 0x7ffffffeu);
  }
  // The tag is part of the hash.
  int tag;
  EXPECT_NE(kernfs_name_hash("x", nullptr), kernfs_name_hash("x", &tag));

  kernfs_node *top = root->kn;
  for (const char *n : {"c", "a", "bb", "a1"})
    dir(top, n);
  EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(top, "a", 0755, nullptr, nullptr)), -EEXIST);
  // In-order walk of the children is by hash.
  unsigned last = 0;
  int count = 0;
  for (rb_node *n = rb_first(&top->dir.children); n; n = rb_next(n)) {
    kernfs_node *kn = rb_entry(n, kernfs_node, rb);
    EXPECT_GT(kn->hash, last);
    last = kn->hash;
    count++;
  }
  EXPECT_EQ(count, 4);
  EXPECT_EQ(top->dir.subdirs, 4u);
}

TEST_F(Kernfs, TagsInNamespacedDirectories) {
  kernfs_node *nsdir = dir(root->kn, "net");
  kernfs_enable_ns(nsdir);
  int tag_a, tag_b;
  dir(nsdir, "lo", &tag_a);
  dir(nsdir, "lo", &tag_b);  // same name, another tag
  EXPECT_EQ(PTR_ERR(kernfs_create_dir_ns(nsdir, "lo", 0755, nullptr, &tag_a)), -EEXIST);
  mutex_lock(&kernfs_mutex);
  EXPECT_NE(kernfs_find_ns(nsdir, "lo", &tag_b), nullptr);
  host::reset_warnings();
  EXPECT_EQ(kernfs_find_ns(nsdir, "lo", nullptr), nullptr);
  EXPECT_STREQ(host::warnings.message, "kernfs: ns required in 'net' for 'lo'\n");
  EXPECT_EQ(kernfs_find_ns(root->kn, "net", &tag_a), nullptr);
  EXPECT_STREQ(host::warnings.message, "kernfs: ns invalid in '' for 'net'\n");
  mutex_unlock(&kernfs_mutex);
}

// The task inside a callback on the node: it ends its call when the remover
// sleeps.
kernfs_node *busy_node;
bool remover_waited;
void end_callback() {
  remover_waited = true;
  kernfs_put_active(busy_node);
}

const kernfs_ops plain_ops = {};

TEST_F(Kernfs, RemovalDrainsActiveReferences) {
  kernfs_node *d = dir(root->kn, "dev");
  kernfs_node *f = __kernfs_create_file(d, "attr", 0644, 4096, &plain_ops, nullptr, nullptr, nullptr);
  ASSERT_FALSE(IS_ERR(f));
  kernfs_get(f);
  ASSERT_TRUE(kernfs_get_active(f));
  busy_node = f;
  remover_waited = false;
  host::schedule_hook = end_callback;
  kernfs_remove(d);
  EXPECT_TRUE(remover_waited);
  EXPECT_TRUE(RB_EMPTY_NODE(&f->rb));
  // Deactivated for good: no new callback can start.
  EXPECT_FALSE(kernfs_get_active(f));
  EXPECT_EQ(kernfs_remove_by_name(root->kn, "dev"), -ENOENT);
  kernfs_put(f);
}

TEST_F(Kernfs, SubtreeNeverActivatedIsRemovedWithoutWaiting) {
  kernfs_root *r = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
  ASSERT_FALSE(IS_ERR(r));
  kernfs_node *d = kernfs_create_dir_ns(r->kn, "half", 0755, nullptr, nullptr);
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_FALSE(kernfs_get_active(d));  // invisible until activated
  int calls = host::schedule_calls;
  kernfs_remove(d);  // a wait would abort: there is no schedule hook
  EXPECT_EQ(host::schedule_calls, calls);
  kernfs_destroy_root(r);
}

TEST_F(Kernfs, SelfRemovalFromInsideTheCallback) {
  kernfs_node *f = __kernfs_create_file(root->kn, "delete", 0200, 0, &plain_ops, nullptr, nullptr, nullptr);
  ASSERT_FALSE(IS_ERR(f));
  kernfs_get(f);
  ASSERT_TRUE(kernfs_get_active(f));  // the store callback is running
  EXPECT_TRUE(kernfs_remove_self(f));
  kernfs_put_active(f);  // the callback returns
  EXPECT_EQ(atomic_read(&f->active), KN_DEACTIVATED_BIAS);
  EXPECT_TRUE(RB_EMPTY_NODE(&f->rb));
  kernfs_put(f);
}

TEST_F(Kernfs, RenameAndPaths) {
  kernfs_node *a = dir(root->kn, "a");
  kernfs_node *b = dir(a, "b");
  kernfs_node *c = dir(root->kn, "c");
  dir(c, "b");
  u32 ino = b->id.ino;
  EXPECT_EQ(kernfs_rename_ns(b, a, "b", nullptr), 0);
  EXPECT_EQ(kernfs_rename_ns(root->kn, c, "x", nullptr), -EINVAL);
  EXPECT_EQ(kernfs_rename_ns(b, c, "b", nullptr), -EEXIST);
  EXPECT_EQ(b->parent, a);
  ASSERT_EQ(kernfs_rename_ns(b, c, "moved", nullptr), 0);
  EXPECT_EQ(b->parent, c);
  EXPECT_EQ(b->id.ino, ino);

  char buf[64];
  EXPECT_EQ(kernfs_path(b, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "/c/moved");
  EXPECT_EQ(kernfs_path_from_node(b, a, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "/../c/moved");
  EXPECT_EQ(kernfs_path_from_node(a, a, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/");
  char small[5];
  EXPECT_EQ(kernfs_path(b, small, sizeof small), 8);
  EXPECT_STREQ(small, "/c/m");
  kernfs_node *found = kernfs_walk_and_get_ns(root->kn, "c//moved/", nullptr);
  EXPECT_EQ(found, b);
  kernfs_put(found);
  EXPECT_EQ(kernfs_walk_and_get_ns(root->kn, "c/nosuch", nullptr), nullptr);
  found = kernfs_find_and_get_node_by_ino(root, ino);
  EXPECT_EQ(found, b);
  kernfs_put(found);
}

// ---- Through a mount: link targets, directory reads, sysfs files ---------

kernfs_root *mounted_root;
bool mount_created;
dentry *test_kernfs_mount(file_system_type *type, int flags, const char *, void *) {
  return kernfs_mount_ns(type, flags, mounted_root, 0x1234, &mount_created, nullptr);
}
file_system_type test_kernfs_type = {.name = "testkernfs", .fs_flags = 0, .mount = test_kernfs_mount,
                                     .kill_sb = kernfs_kill_sb, .owner = nullptr, .next = nullptr,
                                     .fs_supers = {nullptr}};

dentry *lookup_child(dentry *dir, const char *name) {
  dentry *d = d_alloc_name(dir, name);
  dentry *res = dir->d_inode->i_op->lookup(dir->d_inode, d, 0);
  EXPECT_FALSE(IS_ERR(res));
  return d;
}

dentry *lookup_path(dentry *from, std::vector<const char *> names) {
  dentry *d = dget(from);
  for (const char *n : names) {
    dentry *next = lookup_child(d, n);
    dput(d);
    d = next;
  }
  return d;
}

// A reader whose buffer holds one entry per call.
struct dir_listing {
  dir_context ctx;
  std::vector<std::string> names;
  int room;
};

int one_entry(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) {
  auto *l = reinterpret_cast<dir_listing *>(ctx);
  if (!l->room)
    return 1;
  l->room--;
  l->names.emplace_back(name, static_cast<size_t>(len));
  return 0;
}

TEST_F(Kernfs, LinkTargetsAndDirectoryReads) {
  mounted_root = root;
  vfsmount *mnt = vfs_kern_mount(&test_kernfs_type, SBF_KERNMOUNT, "test", nullptr);
  ASSERT_FALSE(IS_ERR(mnt));
  EXPECT_TRUE(mount_created);
  dentry *top = mnt->mnt_root;
  // A second mount of the same hierarchy and tag shares the super block.
  vfsmount *again = vfs_kern_mount(&test_kernfs_type, SBF_KERNMOUNT, "test", nullptr);
  ASSERT_FALSE(IS_ERR(again));
  EXPECT_FALSE(mount_created);
  EXPECT_EQ(again->mnt_sb, mnt->mnt_sb);
  mntput(again);
  // The super block runs nothing and holds no device nodes; statfs is the
  // simple one, and without syscall operations the mount shows no options
  // and the path of its root.
  super_block *sb = mnt->mnt_sb;
  EXPECT_EQ(sb->s_iflags & (SBI_NOEXEC | SBI_NODEV), SBI_NOEXEC | SBI_NODEV);
  statfs_info sfs{};
  ASSERT_NE(sb->s_op->statfs, nullptr);
  EXPECT_EQ(sb->s_op->statfs(top, &sfs), 0);
  EXPECT_EQ(sfs.f_type, 0x1234);
  char text[32];
  seq_file sf{};
  sf.buf = text;
  sf.size = sizeof(text);
  EXPECT_EQ(sb->s_op->show_options(&sf, top), 0);
  EXPECT_EQ(sf.count, 0u);
  EXPECT_EQ(sb->s_op->show_path(&sf, top), 0);
  EXPECT_EQ(std::string(text, sf.count), "/");
  kernfs_node *a = dir(root->kn, "a");
  kernfs_node *b = dir(a, "b");
  kernfs_node *c = dir(a, "c");
  kernfs_node *d = dir(c, "d");
  kernfs_node *x = dir(root->kn, "x");
  kernfs_node *y = dir(x, "y");
  ASSERT_FALSE(IS_ERR(kernfs_create_link(b, "up", d)));
  ASSERT_FALSE(IS_ERR(kernfs_create_link(root->kn, "top", y)));
  ASSERT_FALSE(IS_ERR(kernfs_create_link(a, "root", root->kn)));

  dentry *up = lookup_path(top, {"a", "b", "up"});
  ASSERT_TRUE(up->d_inode);
  const char *body = up->d_inode->i_op->get_link(up, up->d_inode, nullptr);
  EXPECT_STREQ(body, "../c/d");
  kfree_link(const_cast<char *>(body));
  dentry *t = lookup_path(top, {"top"});
  body = t->d_inode->i_op->get_link(t, t->d_inode, nullptr);
  EXPECT_STREQ(body, "x/y");
  kfree_link(const_cast<char *>(body));
  dentry *r = lookup_path(top, {"a", "root"});
  EXPECT_EQ(PTR_ERR(r->d_inode->i_op->get_link(r, r->d_inode, nullptr)), -EINVAL);

  // A directory with three subdirectories and two files has 5 links.
  dentry *da = lookup_path(top, {"a"});
  stat_info st{};
  path p{nullptr, da};
  ASSERT_EQ(da->d_inode->i_op->getattr(&p, &st, 0, 0), 0);
  EXPECT_EQ(st.nlink, 4u);  // b, c and the two of a itself; links do not count

  // Reading a with a one-entry buffer: ".", "..", then each child in hash
  // order, one per call, ending at the end position.
  file f{};
  f.f_path.dentry = da;
  f.f_inode = da->d_inode;
  dir_listing l{{one_entry, 0}, {}, 0};
  for (int calls = 0; l.ctx.pos != 0x7fffffff && calls < 10; calls++) {
    l.room = 1;
    ASSERT_EQ(da->d_inode->i_fop->iterate_shared(&f, &l.ctx), 0);
  }
  EXPECT_EQ(da->d_inode->i_fop->release(da->d_inode, &f), 0);
  std::vector<std::string> children = {"b", "c", "root"};
  std::sort(children.begin(), children.end(), [](const std::string &x, const std::string &y) {
    return kernfs_name_hash(x.c_str(), nullptr) < kernfs_name_hash(y.c_str(), nullptr);
  });
  children.insert(children.begin(), {".", ".."});
  EXPECT_EQ(l.names, children);
  // The generic seek: relative to the end too, never before the start.
  f.f_pos = 5;
  EXPECT_EQ(da->d_inode->i_fop->llseek(&f, 2, SEEK_CUR), 7);
  EXPECT_EQ(da->d_inode->i_fop->llseek(&f, 3, SEEK_END), i_size_read(da->d_inode) + 3);
  EXPECT_EQ(da->d_inode->i_fop->llseek(&f, -1, SEEK_SET), -EINVAL);

  // A node removed after lookup fails revalidation.
  dentry *dd = lookup_path(top, {"a", "c", "d"});
  EXPECT_EQ(kernfs_dops.d_revalidate(dd, 0), 1);
  kernfs_remove(d);
  EXPECT_EQ(kernfs_dops.d_revalidate(dd, 0), 0);
  for (dentry *e : {up, t, r, da, dd})
    dput(e);
  (void)y;
  mntput(mnt);
}

// ---- sysfs through a small kobject fixture --------------------------------

struct thing {
  kobject kobj;
  std::string stored;
  int stores;
  ssize_t show_result;  // bytes show reports (it fills them with 'x')
};

thing *to_thing(kobject *kobj) { return container_of(kobj, thing, kobj); }

ssize_t thing_show(kobject *kobj, attribute *, char *buf) {
  thing *t = to_thing(kobj);
  if (t->show_result > 0)
    ::memset(buf, 'x', static_cast<size_t>(t->show_result < 4096 ? t->show_result : 4096));
  return t->show_result;
}

ssize_t thing_store(kobject *kobj, attribute *, const char *buf, size_t count) {
  thing *t = to_thing(kobj);
  t->stores++;
  // The buffer is always terminated right after the count.
  EXPECT_EQ(buf[count], '\0');
  t->stored.assign(buf, count);
  return static_cast<ssize_t>(count);
}

const sysfs_ops thing_sysfs_ops = {.show = thing_show, .store = thing_store};
void thing_release(kobject *) {}
const kobj_type thing_ktype = {.release = thing_release, .sysfs_ops = &thing_sysfs_ops, .default_attrs = nullptr,
                               .child_ns_type = nullptr, .namespace_ = nullptr};
const sysfs_ops show_only_ops = {.show = thing_show, .store = nullptr};
const kobj_type show_only_ktype = {.release = thing_release, .sysfs_ops = &show_only_ops,
                                   .default_attrs = nullptr, .child_ns_type = nullptr, .namespace_ = nullptr};

attribute attr_value = {"value", 0644};
attribute attr_ro = {"ro", 0444};
attribute attr_wo = {"wo", 0200};
attribute attr_bad = {"bad", 0666};

class Sysfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vfs_setup(); }
  void SetUp() override {
    host::reset_warnings();
    file_system_type *type = get_fs_type("sysfs");
    ASSERT_NE(type, nullptr);
    mnt = vfs_kern_mount(type, SBF_KERNMOUNT, "sysfs", nullptr);
    ASSERT_FALSE(IS_ERR(mnt));
    t = new thing{};
    ASSERT_EQ(kobject_init_and_add(&t->kobj, &thing_ktype, nullptr, "thing"), 0);
  }
  void TearDown() override {
    kobject_put(&t->kobj);
    delete t;
    mntput(mnt);
  }
  // A new sysfs super block may be shown inside user namespaces.
  bool userns_visible() const { return mnt->mnt_sb->s_iflags & SBI_USERNS_VISIBLE; }
  // Opens kobj/name for mode through the mount.
  int open(const char *name, u32 mode, file *f, dentry **d) {
    *d = lookup_path(mnt->mnt_root, {"thing", name});
    *f = {};
    f->f_inode = (*d)->d_inode;
    f->f_path.dentry = *d;
    f->f_mode = mode;
    if (!f->f_inode)
      return -ENOENT;
    f->f_op = f->f_inode->i_fop;
    return f->f_op->open(f->f_inode, f);
  }
  vfsmount *mnt = nullptr;
  thing *t = nullptr;
};

TEST_F(Sysfs, ShowFillsAtMostAPage) {
  EXPECT_TRUE(userns_visible());
  ASSERT_EQ(sysfs_create_file(&t->kobj, &attr_value), 0);
  file f;
  dentry *d;
  ASSERT_EQ(open("value", FMODE_READ, &f, &d), 0);
  static char buf[8192];
  struct {
    ssize_t show;
    ssize_t read;
  } cases[] = {{5, 5}, {4095, 4095}, {4096, 4095}, {-EIO, -EIO}};
  host::reset_printk();
  for (auto &c : cases) {
    t->show_result = c.show;
    loff_t pos = 0;
    f.f_pos = 0;
    // A fresh read of the whole value each time.
    auto *m = static_cast<seq_file *>(f.private_data);
    m->index = 0;
    m->read_pos = 0;
    m->count = 0;
    m->from = 0;
    EXPECT_EQ(f.f_op->read(&f, buf, sizeof buf, &pos), c.read) << c.show;
  }
  EXPECT_NE(strstr(host::printk_messages.text, "fill_read_buffer: "), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, " returned bad count\n"), nullptr);
  EXPECT_EQ(f.f_op->release(f.f_inode, &f), 0);
  dput(d);
}

TEST_F(Sysfs, StoreGetsATerminatedValueOfAtMostAPage) {
  ASSERT_EQ(sysfs_create_file(&t->kobj, &attr_value), 0);
  file f;
  dentry *d;
  ASSERT_EQ(open("value", FMODE_WRITE, &f, &d), 0);
  loff_t pos = 0;
  EXPECT_EQ(f.f_op->write(&f, "1\nGARBAGE", 2, &pos), 2);
  EXPECT_EQ(t->stored, "1\n");
  EXPECT_EQ(f.f_op->write(&f, "", 0, &pos), 0);
  EXPECT_EQ(t->stores, 1);  // an empty write does not reach store
  static char big[5000];
  ::memset(big, 'a', sizeof big);
  EXPECT_EQ(f.f_op->write(&f, big, sizeof big, &pos), 4096);
  EXPECT_EQ(t->stored.size(), 4096u);
  EXPECT_EQ(f.f_op->release(f.f_inode, &f), 0);
  dput(d);
}

TEST_F(Sysfs, OpenChecksModeAndOperations) {
  thing *ro_thing = new thing{};
  ASSERT_EQ(kobject_init_and_add(&ro_thing->kobj, &show_only_ktype, &t->kobj, "child"), 0);
  ASSERT_EQ(sysfs_create_file(&t->kobj, &attr_ro), 0);
  ASSERT_EQ(sysfs_create_file(&t->kobj, &attr_wo), 0);
  file f;
  dentry *d;
  EXPECT_EQ(open("ro", FMODE_WRITE, &f, &d), -EACCES);  // even as the superuser
  dput(d);
  EXPECT_EQ(open("wo", FMODE_READ, &f, &d), -EACCES);
  dput(d);
  // A writable mode on a type without store: no write operation.
  ASSERT_EQ(sysfs_create_file(&ro_thing->kobj, &attr_value), 0);
  d = lookup_path(mnt->mnt_root, {"thing", "child", "value"});
  f = {};
  f.f_inode = d->d_inode;
  f.f_mode = FMODE_WRITE;
  EXPECT_EQ(d->d_inode->i_fop->open(d->d_inode, &f), -EACCES);
  dput(d);
  // mkdir in sysfs is refused.
  dentry *nd = lookup_path(mnt->mnt_root, {"newdir"});
  EXPECT_EQ(mnt->mnt_root->d_inode->i_op->mkdir(mnt->mnt_root->d_inode, nd, 0755), -EPERM);
  dput(nd);
  kobject_put(&ro_thing->kobj);
  delete ro_thing;
}

TEST_F(Sysfs, RemovedWhileOpenGivesNoDevice) {
  ASSERT_EQ(sysfs_create_file(&t->kobj, &attr_value), 0);
  file f;
  dentry *d;
  ASSERT_EQ(open("value", FMODE_WRITE | FMODE_READ, &f, &d), 0);
  sysfs_remove_file(&t->kobj, &attr_value);
  loff_t pos = 0;
  EXPECT_EQ(f.f_op->write(&f, "1", 1, &pos), -ENODEV);
  char buf[16];
  EXPECT_EQ(f.f_op->read(&f, buf, sizeof buf, &pos), -ENODEV);
  EXPECT_EQ(t->stores, 0);
  EXPECT_EQ(f.f_op->release(f.f_inode, &f), 0);
  dput(d);
  EXPECT_EQ(open("value", FMODE_READ, &f, &d), -ENOENT);
  dput(d);
}

// A raw attribute whose mmap installs the mapping operations of install
// (and, when set, another file behind the area).
int owner_faults;
unsigned int owner_fault(vm_fault *) {
  owner_faults++;
  return VM_FAULT_NOPAGE;
}
void owner_close(vm_area_struct *) {}
const vm_operations_struct owner_ops = {.fault = owner_fault};
const vm_operations_struct other_ops = {.fault = owner_fault};
const vm_operations_struct closing_ops = {.close = owner_close, .fault = owner_fault};
const vm_operations_struct *install;
file *replacement;
int blob_mmap(file *, kobject *, bin_attribute *, vm_area_struct *vma) {
  vma->vm_ops = install;
  if (replacement)
    vma->vm_file = replacement;
  return 0;
}
bin_attribute attr_blob = {{"blob", 0600}, 4096, nullptr, nullptr, nullptr, blob_mmap};

TEST_F(Sysfs, MappingsAreWrappedAndFailAfterRemoval) {
  ASSERT_EQ(sysfs_create_bin_file(&t->kobj, &attr_blob), 0);
  file f, g;
  dentry *d, *e;
  ASSERT_EQ(open("blob", FMODE_READ | FMODE_WRITE, &f, &d), 0);
  ASSERT_EQ(open("blob", FMODE_READ, &g, &e), 0);
  owner_faults = 0;
  install = &owner_ops;
  replacement = nullptr;
  vm_area_struct vma{};
  vma.vm_file = &f;
  ASSERT_EQ(f.f_op->mmap(&f, &vma), 0);
  ASSERT_NE(vma.vm_ops, nullptr);
  EXPECT_NE(vma.vm_ops, &owner_ops);
  EXPECT_EQ(vma.vm_ops->close, nullptr);
  vm_fault vmf{};
  vmf.vma = &vma;
  EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_NOPAGE);
  EXPECT_EQ(owner_faults, 1);
  char buf[4];
  EXPECT_EQ(vma.vm_ops->access(&vma, 0, buf, sizeof buf, 0), -EINVAL);  // the owner has none

  // The same file again with the same operations; other operations, or a
  // close that cannot be wrapped, are refused.
  vm_area_struct again{};
  again.vm_file = &f;
  EXPECT_EQ(f.f_op->mmap(&f, &again), 0);
  EXPECT_EQ(again.vm_ops, vma.vm_ops);
  install = &other_ops;
  vm_area_struct other{};
  other.vm_file = &f;
  EXPECT_EQ(f.f_op->mmap(&f, &other), -EINVAL);
  install = &closing_ops;
  vm_area_struct closing{};
  closing.vm_file = &g;
  EXPECT_EQ(g.f_op->mmap(&g, &closing), -EINVAL);
  // An owner that puts another file behind the area is left as it is.
  file elsewhere{};
  replacement = &elsewhere;
  vm_area_struct moved{};
  moved.vm_file = &g;
  EXPECT_EQ(g.f_op->mmap(&g, &moved), 0);
  EXPECT_EQ(moved.vm_ops, &closing_ops);
  replacement = nullptr;

  // After removal the wrapped operations never reach the owner.
  sysfs_remove_bin_file(&t->kobj, &attr_blob);
  EXPECT_EQ(vma.vm_ops->fault(&vmf), VM_FAULT_SIGBUS);
  EXPECT_EQ(vma.vm_ops->page_mkwrite(&vmf), VM_FAULT_SIGBUS);
  EXPECT_EQ(vma.vm_ops->access(&vma, 0, buf, sizeof buf, 0), -EINVAL);
  EXPECT_EQ(owner_faults, 1);
  vm_area_struct late{};
  late.vm_file = &f;
  EXPECT_EQ(f.f_op->mmap(&f, &late), -ENODEV);
  EXPECT_EQ(f.f_op->release(f.f_inode, &f), 0);
  EXPECT_EQ(g.f_op->release(g.f_inode, &g), 0);
  dput(d);
  dput(e);
}

umode_t hide_second(kobject *, attribute *attr, int index) { return index == 1 ? 0 : attr->mode; }

TEST_F(Sysfs, GroupsVisibilityModesAndFailure) {
  attribute *attrs[] = {&attr_value, &attr_ro, &attr_bad, nullptr};
  attribute_group grp = {.name = "grp", .is_visible = hide_second, .is_bin_visible = nullptr, .attrs = attrs,
                         .bin_attrs = nullptr};
  host::reset_warnings();
  ASSERT_EQ(sysfs_create_group(&t->kobj, &grp), 0);
  EXPECT_STREQ(host::warnings.message, "Attribute bad: Invalid permissions 0666\n");
  kernfs_node *g = kernfs_find_and_get(t->kobj.sd, "grp");
  ASSERT_NE(g, nullptr);
  kernfs_node *kn = kernfs_find_and_get(g, "bad");
  ASSERT_NE(kn, nullptr);
  EXPECT_EQ(kn->mode, S_IFREG | 0664);
  kernfs_put(kn);
  EXPECT_EQ(kernfs_find_and_get(g, "ro"), nullptr);  // index 1 hidden
  kernfs_put(g);
  // Singly, the same attribute keeps its mode without a warning.
  host::reset_warnings();
  ASSERT_EQ(sysfs_create_file(&t->kobj, &attr_bad), 0);
  EXPECT_EQ(host::warnings.count, 0);
  sysfs_remove_group(&t->kobj, &grp);
  EXPECT_EQ(kernfs_find_and_get(t->kobj.sd, "grp"), nullptr);

  // The third file collides: none of the first three stay.
  attribute dup = {"bad", 0644};
  const attribute *files[] = {&attr_value, &attr_ro, &dup, nullptr};
  EXPECT_EQ(sysfs_create_files(&t->kobj, files), -EEXIST);
  for (const char *n : {"value", "ro", "bad"}) {
    kernfs_node *left = kernfs_find_and_get(t->kobj.sd, n);
    EXPECT_EQ(left, nullptr) << n;
    kernfs_put(left);
  }
}

TEST_F(Sysfs, LinksToKobjects) {
  thing *other = new thing{};
  ASSERT_EQ(kobject_init_and_add(&other->kobj, &thing_ktype, nullptr, "other"), 0);
  ASSERT_EQ(sysfs_create_link(&t->kobj, &other->kobj, "peer"), 0);
  host::reset_warnings();
  EXPECT_EQ(sysfs_create_link(&t->kobj, &other->kobj, "peer"), -EEXIST);
  EXPECT_STREQ(host::warnings.message, "sysfs: cannot create duplicate filename '/thing/peer'\n");
  dentry *d = lookup_path(mnt->mnt_root, {"thing", "peer"});
  const char *body = d->d_inode->i_op->get_link(d, d->d_inode, nullptr);
  EXPECT_STREQ(body, "../other");
  kfree_link(const_cast<char *>(body));
  dput(d);
  sysfs_remove_link(&t->kobj, "peer");
  sysfs_remove_link(&t->kobj, "peer");  // a missing link is silent
  kobject_del(&other->kobj);
  EXPECT_EQ(sysfs_create_link(&t->kobj, &other->kobj, "late"), -ENOENT);
  kobject_put(&other->kobj);
  delete other;
}

}  // namespace
