// /proc/sys on the host: tables registered into the tree and reached through a
// mounted /proc, the table check and duplicate messages, listing order, the
// permission rules, unregistration, poll, nested tables, empty directories
// and the links of a table registered in another set.
#include <gtest/gtest.h>

#include <host/printk.h>
#include <host/usermem.h>
#include <string>
#include <string.h>
#include <vector>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/proc_fs.h>
#include <zavik/radix-tree.h>
#include <zavik/stat.h>
#include <zavik/sysctl.h>

#include "../../../fs/proc/internal.h"

namespace zavik {

// The identity the permission rules see.
u32 test_euid;
// Whether the caller belongs to group 0, the one group in_egroup_p ever grants.
bool test_in_group0 = true;
u32 current_euid() { return test_euid; }
bool in_egroup_p(u32 gid) { return gid == 0 && test_in_group0; }

}  // namespace zavik

using namespace zavik;

namespace {

// A handler over a NUL-terminated text: reads serve it from the position,
// writes replace it.
int text_handler(sysctl_table *t, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  // The text lives in the entry's data, with maxlen as the size of that buffer including the
  // terminator.
  char *text = static_cast<char *>(t->data);
  if (write) {
    // Stores at most maxlen - 1 bytes to leave room for the NUL. *lenp is left alone, so a longer
    // write still counts as taken in full.
    size_t n = *lenp < static_cast<size_t>(t->maxlen) - 1 ? *lenp : static_cast<size_t>(t->maxlen) - 1;
    memcpy(text, buf, n);
    text[n] = '\0';
  } else {
    size_t len = strlen(text);
    size_t pos = static_cast<size_t>(*ppos);
    // At or past the end nothing is left, and a length of 0 tells the reader so. For "hello\n",
    // position 2 leaves 4 bytes and position 6 none.
    size_t n = pos >= len ? 0 : len - pos;
    if (n > *lenp)
      n = *lenp;
    memcpy(buf, text + pos, n);
    *lenp = n;
  }
  *ppos += static_cast<loff_t>(*lenp);
  return 0;
}

sysctl_table entry(const char *name, void *data, int maxlen, u16 mode, proc_handler *handler,
                   sysctl_poll *poll = nullptr) {
  sysctl_table t{};
  t.procname = name;
  t.data = data;
  t.maxlen = maxlen;
  t.mode = mode;
  t.proc_handler = handler;
  t.poll = poll;
  return t;
}

// A directory in a nested table is an entry with a child table and no data or handler of its own.
sysctl_table dir_entry(const char *name, sysctl_table *child) {
  sysctl_table t{};
  t.procname = name;
  t.mode = 0555;
  t.child = child;
  return t;
}

// The one mount of /proc shared by the tests: made by the first SetUp and kept for the rest of the
// run.
vfsmount *proc_mnt;

class Sysctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The caches and the mount are global to the process, so they are set up by the first test
    // only. The flag is set before the work, so a failed mount is not tried again and the
    // assertion below fails in each test.
    static bool done;
    if (!done) {
      done = true;
      radix_tree_init();
      dcache_init_early();
      inode_init_early();
      dcache_init();
      inode_init();
      mnt_init();
      proc_root_init();
      // The lookup takes a reference on the type, dropped again once the mount has been made.
      file_system_type *type = get_fs_type("proc");
      proc_mnt = kern_mount_data(type, nullptr);
      put_filesystem(type);
    }
    ASSERT_FALSE(IS_ERR_OR_NULL(proc_mnt));
    // Tests change the identity and fill the log, so each one starts as uid 0 in group 0 with an
    // empty log.
    test_euid = 0;
    test_in_group0 = true;
    host::reset_printk();
  }
};

// The dentry of name in dir as a path walk leaves it, or an error pointer.
dentry *lookup_child(dentry *dir, const char *name) {
  // A regular file has no lookup operation; this is how a path that goes on below a file ends in
  // an error.
  if (!dir->d_inode->i_op->lookup)
    return ERR_PTR<dentry>(-ENOTDIR);
  hashlen_name q = {hashlen_string(dir, name), reinterpret_cast<const unsigned char *>(name)};
  // A name already in the dentry cache is used as it is, and only a miss asks the file system.
  // Either way the caller gets a reference it has to drop.
  dentry *d = d_lookup(dir, &q);
  if (d)
    return d;
  d = d_alloc_name(dir, name);
  dentry *res = dir->d_inode->i_op->lookup(dir->d_inode, d, 0);
  // On failure the fresh dentry is dropped here, so the caller gets only the error and has nothing
  // to release.
  if (IS_ERR(res)) {
    dput(d);
    return res;
  }
  return d;
}

// Walks a "/"-separated path from /proc; an error pointer when a part is missing.
dentry *walk(const std::string &path) {
  // Takes a reference on the root so that the loop can drop each directory the same way, the root
  // included.
  dentry *d = dget(proc_mnt->mnt_root);
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    // The child is looked up before its parent is released. For "sys/rwtest" the parts are [0, 3)
    // and [4, 10); start then becomes 11, past the end, and the loop stops.
    dentry *next = lookup_child(d, path.substr(start, end - start).c_str());
    dput(d);
    if (IS_ERR(next))
      return next;
    d = next;
    start = end + 1;
  }
  return d;
}

// An open file on a dentry, without a descriptor. It takes over the caller's reference and drops
// it when destroyed, so the caller must not drop it too, and must pass a real dentry, not an error
// pointer.
struct open_file {
  file f{};
  dentry *d = nullptr;
  explicit open_file(dentry *de) : d(de) {
    f.f_path = {proc_mnt, de};
    f.f_inode = de->d_inode;
    f.f_op = de->d_inode->i_fop;
    if (f.f_op->open) {
      EXPECT_EQ(f.f_op->open(f.f_inode, &f), 0);
    }
  }
  ~open_file() { dput(d); }
  // Starts from position 0 each time and makes one call for at most 256 bytes. A failure gives an
  // empty string, so err is needed to tell it from an empty file.
  std::string read(ssize_t *err = nullptr) {
    char buf[256] = {};
    f.f_pos = 0;
    ssize_t n = f.f_op->read(&f, buf, sizeof(buf), &f.f_pos);
    if (err)
      *err = n < 0 ? n : 0;
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  // Writes from position 0 too, so that a test can alternate reads and writes on one open file.
  ssize_t write(const std::string &text) {
    f.f_pos = 0;
    return f.f_op->write(&f, text.data(), text.size(), &f.f_pos);
  }
};

struct listing {
  // Must stay the first member: collect gets a pointer to it and casts that to the whole listing.
  dir_context ctx;
  std::vector<std::string> names;
  std::vector<unsigned> types;
};

int collect(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned type) {
  auto *l = reinterpret_cast<listing *>(ctx);
  // Uses the length passed in rather than counting on a terminator after the name.
  l->names.emplace_back(name, static_cast<size_t>(len));
  l->types.push_back(type);
  return 0;
}

// Borrows the dentry: the caller keeps its reference and drops it after the call.
listing list_dir(dentry *d) {
  listing l{{collect, 0}, {}, {}};
  file f{};
  f.f_path = {proc_mnt, d};
  f.f_inode = d->d_inode;
  EXPECT_EQ(d->d_inode->i_fop->iterate_shared(&f, &l.ctx), 0);
  return l;
}

// Takes any error for absence, be it a missing name or a path that runs through a file.
bool exists(const std::string &path) {
  dentry *d = walk(path);
  if (IS_ERR(d))
    return false;
  dput(d);
  return true;
}

TEST_F(Sysctl, RegisteredFilesReadWriteAndShowTheirMode) {
  static char text[16] = "hello\n";
  static int printk_levels[4] = {7, 4, 1, 7};
  static sysctl_table table[] = {
      entry("greeting", text, sizeof(text), 0644, text_handler),
      entry("printk", printk_levels, sizeof(printk_levels), 0644, proc_dointvec),
      {}};
  // Neither directory of the path exists yet, so the registration makes both of them.
  ctl_table_header *h = register_sysctl("rwtest/sub", table);
  ASSERT_NE(h, nullptr);
  dentry *d = walk("sys/rwtest/sub/greeting");
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 0644);
  dentry *dir = walk("sys/rwtest");
  ASSERT_FALSE(IS_ERR(dir));
  // The table gives no mode for the directories of its path; they come out readable and searchable
  // for everyone and writable for no one.
  EXPECT_EQ(dir->d_inode->i_mode, S_IFDIR | 0555);
  dput(dir);
  {
    // The open file now owns d, which is why there is no dput for it here.
    open_file f(d);
    EXPECT_EQ(f.read(), "hello\n");
    EXPECT_EQ(f.write("bye\n"), 4);
    EXPECT_EQ(f.read(), "bye\n");
  }
  {
    open_file f(walk("sys/rwtest/sub/printk"));
    EXPECT_EQ(f.read(), "7\t4\t1\t7\n");
  }
  unregister_sysctl_table(h);
  EXPECT_FALSE(exists("sys/rwtest/sub/greeting"));
  EXPECT_FALSE(exists("sys/rwtest"));  // directories left without tables go too
}

TEST_F(Sysctl, TableCheckReportsEveryFaultAndRegistersNothing) {
  static int value;
  // Each entry breaks one rule. The mode 0755 has execute bits, and 8 bytes make an array of two
  // unsigned values, which proc_douintvec does not accept.
  static sysctl_table bad[] = {
      entry("wide", &value, 4, 0755, text_handler),
      entry("nodata", nullptr, 4, 0644, proc_dointvec),
      entry("nohandler", &value, 4, 0644, nullptr),
      entry("uarray", &value, 8, 0644, proc_douintvec),
      {}};
  // The check goes on after a fault, so all four messages are expected from a single call.
  EXPECT_EQ(register_sysctl("checktest", bad), nullptr);
  const char *log = host::printk_messages.text;
  EXPECT_NE(strstr(log, "sysctl table check failed: checktest/wide bogus .mode 0755\n"), nullptr) << log;
  EXPECT_NE(strstr(log, "sysctl table check failed: checktest/nodata No data\n"), nullptr) << log;
  EXPECT_NE(strstr(log, "sysctl table check failed: checktest/nohandler No proc_handler\n"), nullptr) << log;
  EXPECT_NE(strstr(log, "sysctl table check failed: checktest/uarray array now allowed\n"), nullptr) << log;
  EXPECT_FALSE(exists("sys/checktest"));
}

TEST_F(Sysctl, DuplicateEntryFailsAndKeepsTheFirst) {
  static char a[8] = "a\n", b[8] = "b\n";
  // Its "same" holds the text of a while the later table's holds b, so the read below shows which
  // of the two survived.
  static sysctl_table first[] = {
      entry("same", a, sizeof(a), 0444, text_handler), {}};
  static sysctl_table second[] = {
      entry("other", b, sizeof(b), 0444, text_handler),
      entry("same", b, sizeof(b), 0444, text_handler),
      {}};
  ctl_table_header *h = register_sysctl("duptest", first);
  ASSERT_NE(h, nullptr);
  // "other" is new and only "same" clashes, but the table goes in whole or not at all.
  EXPECT_EQ(register_sysctl("duptest", second), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, "sysctl duplicate entry: /duptest//same\n"), nullptr)
      << host::printk_messages.text;
  EXPECT_FALSE(exists("sys/duptest/other"));  // taken out again
  {
    open_file f(walk("sys/duptest/same"));
    EXPECT_EQ(f.read(), "a\n");
  }
  // A path through a file is not a directory.
  EXPECT_EQ(register_sysctl("duptest/same/x", second), nullptr);
  // The -20 is -ENOTDIR: "same" is a file, so no directory can be made below it.
  EXPECT_NE(strstr(host::printk_messages.text, "sysctl could not get directory: /duptest//same -20\n"), nullptr)
      << host::printk_messages.text;
  unregister_sysctl_table(h);
}

TEST_F(Sysctl, ListingInByteOrderAfterDots) {
  static char t[4] = "x\n";
  static sysctl_table table[] = {
      entry("ab", t, 4, 0444, text_handler),
      entry("b", t, 4, 0444, text_handler),
      entry("a", t, 4, 0444, text_handler),
      {}};
  static sysctl_table more[] = {
      entry("aa", t, 4, 0444, text_handler), {}};
  ctl_table_header *h1 = register_sysctl("listtest", table);
  ctl_table_header *h2 = register_sysctl("listtest/sub", more);
  ASSERT_TRUE(h1 && h2);
  dentry *d = walk("sys/listtest");
  ASSERT_FALSE(IS_ERR(d));
  listing l = list_dir(d);
  // The entries were registered as ab, b, a. Bytes decide the order, a name comes before a longer
  // one that begins with it, and the directory "sub" is sorted in among the files.
  EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "a", "ab", "b", "sub"}));
  EXPECT_EQ(l.types.back(), DT_DIR);
  // Index 2 is "a", the first name after the two dot entries.
  EXPECT_EQ(l.types[2], DT_REG);
  dput(d);
  unregister_sysctl_table(h2);
  unregister_sysctl_table(h1);
}

TEST_F(Sysctl, PermissionRules) {
  static char t[4] = "1\n";
  static sysctl_table table[] = {
      entry("rw", t, 4, 0644, text_handler),
      entry("group", t, 4, 0464, text_handler),
      entry("ro", t, 4, 0444, text_handler),
      entry("all", t, 4, 0666, text_handler),
      {}};
  ctl_table_header *h = register_sysctl("permtest", table);
  ASSERT_NE(h, nullptr);
  // In mode 0464 the owner may read, the group may read and write, and others may read. One class
  // is picked per caller: uid 0 is the owner and is refused writing even as a member of group 0,
  // while uid 1000 in that group may write.
  struct {
    const char *name;
    u32 euid;
    bool group0;
    int mask;
    int expect;
  } cases[] = {
      {"rw", 0, true, PERM_WRITE, 0},             {"rw", 1000, false, PERM_WRITE, -EACCES},
      {"rw", 1000, false, PERM_READ, 0},          {"group", 1000, true, PERM_WRITE, 0},  // group bits
      {"group", 0, true, PERM_WRITE, -EACCES},    // owner bits for uid 0
      {"group", 1000, false, PERM_WRITE, -EACCES}, {"ro", 0, true, PERM_WRITE, -EACCES},
      {"all", 0, true, PERM_EXEC, -EACCES},        // nothing executes, not even for uid 0
  };
  for (auto &c : cases) {
    // The walk runs as uid 0, before the case's identity is set, so only the permission call below
    // sees that identity.
    dentry *d = walk(std::string("sys/permtest/") + c.name);
    ASSERT_FALSE(IS_ERR(d));
    test_euid = c.euid;
    test_in_group0 = c.group0;
    EXPECT_EQ(d->d_inode->i_op->permission(d->d_inode, c.mask), c.expect)
        << c.name << " uid " << c.euid << " mask " << c.mask;
    // Put back before the next round walks to its file.
    test_euid = 0;
    test_in_group0 = true;
    dput(d);
  }
  // The /proc/sys directory itself can be read and searched, never written.
  dentry *sys = walk("sys");
  EXPECT_EQ(sys->d_inode->i_op->permission(sys->d_inode, PERM_WRITE), -EACCES);
  EXPECT_EQ(sys->d_inode->i_op->permission(sys->d_inode, PERM_READ | PERM_EXEC), 0);
  dput(sys);

  // Checked again at each write: a change of uid after open gives -EPERM.
  {
    // Opened while still uid 0, so the refusal below can only come from the write itself.
    open_file f(walk("sys/permtest/rw"));
    test_euid = 1000;
    test_in_group0 = false;
    EXPECT_EQ(f.write("2\n"), -EPERM);
    test_euid = 0;
    test_in_group0 = true;
    EXPECT_EQ(f.write("2\n"), 2);
  }
  // Mode and owners cannot be changed; the entry's mode is what stat shows.
  dentry *d = walk("sys/permtest/ro");
  iattr chmod{};
  // Tells which field of the request counts; the owner request below sets a different flag.
  chmod.ia_valid = IA_MODE;
  chmod.ia_mode = 0666;
  EXPECT_EQ(d->d_inode->i_op->setattr(d, &chmod), -EPERM);
  iattr chown{};
  chown.ia_valid = IA_UID;
  EXPECT_EQ(d->d_inode->i_op->setattr(d, &chown), -EPERM);
  stat_info st{};
  path p = {proc_mnt, d};
  EXPECT_EQ(d->d_inode->i_op->getattr(&p, &st, 0, 0), 0);
  // Still 0444, so the refused change to 0666 left no trace.
  EXPECT_EQ(st.mode, S_IFREG | 0444);
  dput(d);
  unregister_sysctl_table(h);
}

TEST_F(Sysctl, UnregisteredEntryGivesNoEntryThroughOpenFiles) {
  static char t[4] = "1\n";
  static sysctl_table table[] = {
      entry("gone", t, 4, 0644, text_handler), {}};
  ctl_table_header *h = register_sysctl("unregtest", table);
  ASSERT_NE(h, nullptr);
  open_file f(walk("sys/unregtest/gone"));
  inode *ino = f.f.f_inode;
  // The inode is asked for its permissions after the table is gone, so it must not be freed with
  // the entry. The iput near the end gives this reference back.
  ihold(ino);  // the open file's reference
  EXPECT_EQ(f.read(), "1\n");
  unregister_sysctl_table(h);
  ssize_t err = 0;
  // The file was opened while the entry existed; the open file does not keep the entry usable.
  EXPECT_EQ(f.read(&err), "");
  EXPECT_EQ(err, -ENOENT);
  EXPECT_EQ(f.write("3\n"), -ENOENT);
  EXPECT_EQ(ino->i_op->permission(ino, PERM_READ), -ENOENT);
  EXPECT_FALSE(exists("sys/unregtest/gone"));
  iput(ino);
  unregister_sysctl_table(nullptr);  // ignored
}

TEST_F(Sysctl, PollSeesOneChangeAfterNotify) {
  static char t[4] = "1\n";
  static sysctl_poll poll_rec;
  // The wait queue has to be ready before the table is registered, since from then on the entry
  // can be opened and polled.
  init_waitqueue_head(&poll_rec.wait);
  static sysctl_table table[] = {
      entry("watched", t, 4, 0644, text_handler, &poll_rec),
      entry("plain", t, 4, 0644, text_handler),
      {}};
  ctl_table_header *h = register_sysctl("polltest", table);
  ASSERT_NE(h, nullptr);
  open_file w(walk("sys/polltest/watched"));
  open_file p(walk("sys/polltest/plain"));
  // The answer while nothing has changed. The checks below come back to this value.
  EXPECT_EQ(w.f.f_op->poll(&w.f, nullptr), 0x45u);
  proc_sys_poll_notify(&poll_rec);
  proc_sys_poll_notify(nullptr);  // ignored
  // The first poll after the notification reports the change and also uses it up, so the next one
  // gives 0x45 again.
  EXPECT_EQ(w.f.f_op->poll(&w.f, nullptr), 0x1u | 0x40u | 0x8u | 0x2u);
  EXPECT_EQ(w.f.f_op->poll(&w.f, nullptr), 0x45u);
  // An entry without a poll record gives the same answer as one with nothing to report.
  EXPECT_EQ(p.f.f_op->poll(&p.f, nullptr), 0x45u);
  unregister_sysctl_table(h);
  // Once the table is gone, neither the quiet nor the changed answer is given.
  EXPECT_EQ(w.f.f_op->poll(&w.f, nullptr), 0x8u | 0x10u);
}

TEST_F(Sysctl, NestedTablesRegisterAndUnregisterAsOne) {
  static char t[4] = "1\n";
  static sysctl_table leaf[] = {
      entry("deep", t, 4, 0444, text_handler), {}};
  // A table holding nothing but a directory, next to the mixed one below, so both kinds of nesting
  // are covered.
  static sysctl_table dirs_only[] = {dir_entry("leafdir", leaf), {}};
  static sysctl_table mixed[] = {
      entry("file", t, 4, 0444, text_handler),
      dir_entry("sub", dirs_only),
      dir_entry("empty", sysctl_mount_point),
      {}};
  static sysctl_table top[] = {dir_entry("nesttest", mixed), {}};
  // One header stands for the files at all depths, and the single unregistration below takes the
  // whole tree away.
  ctl_table_header *h = register_sysctl_table(top);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(exists("sys/nesttest/file"));
  EXPECT_TRUE(exists("sys/nesttest/sub/leafdir/deep"));
  EXPECT_TRUE(exists("sys/nesttest/empty"));
  // "deep" is a file, so the walk stops there with an error instead of finding a child.
  EXPECT_FALSE(exists("sys/nesttest/sub/leafdir/deep/x"));
  unregister_sysctl_table(h);
  EXPECT_FALSE(exists("sys/nesttest"));

  // A path of more than 4096 bytes fails.
  static std::string long_name(3000, 'n');
  // Each name of 3000 bytes would fit alone; the two together pass 6000 and go over the limit.
  static const ctl_path long_path[] = {{long_name.c_str()}, {long_name.c_str()}, {}};
  static sysctl_table file_only[] = {
      entry("f", t, 4, 0444, text_handler), {}};
  EXPECT_EQ(register_sysctl_paths(long_path, file_only), nullptr);
}

TEST_F(Sysctl, PermanentlyEmptyDirectoryRefusesEntries) {
  static char t[4] = "1\n";
  static sysctl_table file_only[] = {
      entry("f", t, 4, 0444, text_handler), {}};
  // Registering sysctl_mount_point itself as the table marks the directory as one that must stay
  // empty.
  ctl_table_header *h = register_sysctl("emptytest", sysctl_mount_point);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(register_sysctl("emptytest", file_only), nullptr);
  ctl_table_header *f = register_sysctl("emptytest2", file_only);
  ASSERT_NE(f, nullptr);
  // The rule holds the other way round too: a directory that already has a file cannot be marked
  // empty.
  EXPECT_EQ(register_sysctl("emptytest2", sysctl_mount_point), nullptr);  // not empty
  unregister_sysctl_table(f);
  unregister_sysctl_table(h);
}

// A second set, as per-namespace tables have: its table is reached through
// links made in the global tree.
sysctl_root ns_root;
sysctl_set ns_set;
// Gives the same set whoever asks, so the entries of ns_set are visible to every caller in this
// test.
sysctl_set *ns_lookup(sysctl_root *) { return &ns_set; }

TEST_F(Sysctl, TableOfAnotherSetReachedThroughLinks) {
  static char t[8] = "ns\n";
  // Only the terminator, so registering it makes the directory in the global tree and puts no file
  // there.
  static sysctl_table global_dir[] = {{}};
  static sysctl_table ns_table[] = {
      entry("inns", t, 8, 0444, text_handler), {}};
  // Set before the table is registered, so the set can be found as soon as links lead to it.
  ns_root.lookup = ns_lookup;
  setup_sysctl_set(&ns_root.default_set, &ns_root, nullptr);
  setup_sysctl_set(&ns_set, &ns_root, nullptr);
  ctl_table_header *g = register_sysctl("nstest", global_dir);
  ASSERT_NE(g, nullptr);
  // Goes into ns_set, not the global set, yet the walk below starts from the ordinary /proc root
  // and still finds "inns".
  ctl_table_header *n = __register_sysctl_table(&ns_set, "nstest", ns_table);
  ASSERT_NE(n, nullptr);
  dentry *dir = walk("sys/nstest");
  ASSERT_FALSE(IS_ERR(dir));
  listing l = list_dir(dir);
  EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "inns"}));
  dput(dir);
  {
    open_file f(walk("sys/nstest/inns"));
    // The mode shown is that of the real entry, not one belonging to the link.
    EXPECT_EQ(f.d->d_inode->i_mode, S_IFREG | 0444);
    EXPECT_EQ(f.read(), "ns\n");
  }
  unregister_sysctl_table(n);
  // The directory is still held by the global table, so this shows that the link went with its
  // target.
  EXPECT_FALSE(exists("sys/nstest/inns"));
  unregister_sysctl_table(g);
  // The set is retired last, when its only table has been unregistered.
  retire_sysctl_set(&ns_set);
}

}  // namespace
