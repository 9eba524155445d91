// The initial-image unpacker over an in-memory file system that stands in for
// the file system calls. Archives come from the host's cpio and xz (the formats
// the build uses), or are written here byte by byte where a malformed record
// is the point.
// The host's headers come first: the kernel's __init would clash with theirs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <asm/bootinfo.h>
#include <zavik/errno.h>
#include <zavik/initrd.h>
#include <zavik/stat.h>
#include <zavik/syscalls.h>

namespace {

struct node {
  unsigned mode = 0;
  unsigned uid = 0, gid = 0;
  long long mtime = -1;
  std::string data;  // file contents or symlink target
  unsigned rdev = 0;
};

// Paths are kept normalised without a leading "./" or "/".
struct fake_fs {
  std::map<std::string, std::shared_ptr<node>> paths;
  struct open_file {
    std::shared_ptr<node> n;
    size_t pos = 0;
  };
  std::map<long, open_file> fds;
  long next_fd = 3;
  long long clock = 1000000;  // creation times differ from every archive time
  int fail_writes_after = -1;  // a write fails once this many have succeeded

  static std::string norm(const char *p) {
    std::string s(p);
    while (s.rfind("./", 0) == 0)
      s = s.substr(2);
    while (!s.empty() && s[0] == '/')
      s = s.substr(1);
    while (!s.empty() && s.back() == '/')
      s.pop_back();
    return s;
  }
  static std::string parent(const std::string &p) {
    auto i = p.rfind('/');
    return i == std::string::npos ? "" : p.substr(0, i);
  }
  bool dir_exists(const std::string &p) {
    if (p.empty())
      return true;
    auto it = paths.find(p);
    return it != paths.end() && S_ISDIR(it->second->mode);
  }
  bool has_children(const std::string &p) {
    for (auto &e : paths)
      if (e.first.rfind(p + "/", 0) == 0)
        return true;
    return false;
  }
  // Creating or removing an entry changes the directory's time, as a real one does.
  void touch_parent(const std::string &p) {
    auto it = paths.find(parent(p));
    if (it != paths.end())
      it->second->mtime = ++clock;
  }
  long add(const std::string &p, std::shared_ptr<node> n) {
    if (p.empty() || !dir_exists(parent(p)))
      return -ENOENT;
    if (paths.count(p))
      return -EEXIST;
    n->mtime = ++clock;
    paths[p] = n;
    touch_parent(p);
    return 0;
  }
  std::shared_ptr<node> at(const char *p) {
    auto it = paths.find(norm(p));
    return it == paths.end() ? nullptr : it->second;
  }
};

fake_fs *fs;

}  // namespace

namespace zavik {

// The file system calls over the fake. Kernel pointers stand for user ones.
long sys_open(const char *filename, int flags, umode_t mode) {
  std::string p = fake_fs::norm(filename);
  auto n = fs->at(filename);
  if (n) {
    if (S_ISDIR(n->mode))
      return -EISDIR;
    if (flags & 0x200)
      n->data.clear();
  } else {
    if (!(flags & 0x100))
      return -ENOENT;
    n = std::make_shared<node>();
    n->mode = S_IFREG | (mode & 07777);
    if (long err = fs->add(p, n))
      return err;
  }
  fs->fds[fs->next_fd] = {n, 0};
  return fs->next_fd++;
}
long sys_close(unsigned int fd) { return fs->fds.erase(fd) ? 0 : -EBADF; }
long sys_write(unsigned int fd, const char *buf, size_t count) {
  if (!fs->fds.count(fd))
    return -EBADF;
  if (fs->fail_writes_after == 0)
    return -ENOSPC;
  if (fs->fail_writes_after > 0)
    fs->fail_writes_after--;
  // Short writes of at most 1000 bytes: the unpacker must loop.
  size_t n = count < 1000 ? count : 1000;
  auto &f = fs->fds[fd];
  if (f.n->data.size() < f.pos + n)
    f.n->data.resize(f.pos + n);
  f.n->data.replace(f.pos, n, buf, n);
  f.pos += n;
  return n;
}
long sys_ftruncate(unsigned int fd, unsigned long length) {
  if (!fs->fds.count(fd))
    return -EBADF;
  fs->fds[fd].n->data.resize(length);
  return 0;
}
long sys_fchmod(unsigned int fd, umode_t mode) {
  if (!fs->fds.count(fd))
    return -EBADF;
  auto &n = fs->fds[fd].n;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  return 0;
}
long sys_fchown(unsigned int fd, u32 user, u32 group) {
  if (!fs->fds.count(fd))
    return -EBADF;
  fs->fds[fd].n->uid = user;
  fs->fds[fd].n->gid = group;
  return 0;
}
long sys_mkdir(const char *pathname, umode_t mode) {
  auto n = std::make_shared<node>();
  n->mode = S_IFDIR | (mode & 07777);
  return fs->add(fake_fs::norm(pathname), n);
}
long sys_mknod(const char *filename, umode_t mode, unsigned int dev) {
  auto n = std::make_shared<node>();
  n->mode = mode;
  n->rdev = dev;
  return fs->add(fake_fs::norm(filename), n);
}
long sys_symlink(const char *oldname, const char *newname) {
  auto n = std::make_shared<node>();
  n->mode = S_IFLNK | 0777;
  n->data = oldname;
  return fs->add(fake_fs::norm(newname), n);
}
long sys_link(const char *oldname, const char *newname) {
  auto n = fs->at(oldname);
  if (!n)
    return -ENOENT;
  return fs->add(fake_fs::norm(newname), n);
}
long sys_unlink(const char *pathname) {
  std::string p = fake_fs::norm(pathname);
  auto n = fs->at(pathname);
  if (!n)
    return -ENOENT;
  if (S_ISDIR(n->mode))
    return -EISDIR;
  fs->paths.erase(p);
  fs->touch_parent(p);
  return 0;
}
long sys_rmdir(const char *pathname) {
  std::string p = fake_fs::norm(pathname);
  auto n = fs->at(pathname);
  if (!n)
    return -ENOENT;
  if (!S_ISDIR(n->mode))
    return -ENOTDIR;
  if (fs->has_children(p))
    return -ENOTEMPTY;
  fs->paths.erase(p);
  fs->touch_parent(p);
  return 0;
}
long sys_chmod(const char *filename, umode_t mode) {
  auto n = fs->at(filename);
  if (!n)
    return -ENOENT;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  return 0;
}
long sys_chown(const char *filename, u32 user, u32 group) {
  auto n = fs->at(filename);
  if (!n)
    return -ENOENT;
  n->uid = user;
  n->gid = group;
  return 0;
}
long sys_lchown(const char *filename, u32 user, u32 group) { return sys_chown(filename, user, group); }
int vfs_statx(int dfd, const char *filename, int flags, stat_info *stat, u32) {
  EXPECT_EQ(dfd, -100);
  EXPECT_EQ(flags, 0x100);  // the path is examined without following links
  auto n = fs->at(filename);
  if (!n)
    return -ENOENT;
  *stat = {};
  stat->mode = n->mode;
  return 0;
}
long do_utimes(int dfd, const char *filename, timespec64 *times, int flags) {
  EXPECT_EQ(dfd, -100);
  EXPECT_EQ(flags, 0x100);
  EXPECT_EQ(times[0].tv_sec, times[1].tv_sec);
  EXPECT_EQ(times[0].tv_nsec, 0);
  auto n = fs->at(filename);
  if (!n)
    return -ENOENT;
  n->mtime = times[1].tv_sec;
  return 0;
}

// The rest of populate_rootfs's world.
char __initramfs_start[1];
const u32 __initramfs_size = 0;
void flush_delayed_fput() {}
void load_default_modules() {}
void free_initrd_mem(unsigned long, unsigned long) {}

}  // namespace zavik

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

constexpr const char *lzma = "xz --format=lzma --lzma1=preset=9,lc=1,lp=2,pb=2,dict=1MiB --stdout";

// One newc record, written by hand; name_len_field overrides the name length
// the header gives, and the name area takes the size that length implies.
std::string newc(unsigned ino, unsigned mode, unsigned nlink, unsigned mtime, const std::string &name,
                 const std::string &body, unsigned name_len_field = ~0u) {
  char hdr[111];
  unsigned namesize = name_len_field == ~0u ? name.size() + 1 : name_len_field;
  snprintf(hdr, sizeof hdr, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, 0, 0,
           nlink, mtime, (unsigned)body.size(), 0, 0, 0, 0, namesize, 0);
  std::string r(hdr, 110);
  std::string name_area = name;
  name_area.resize(((namesize + 1) & ~3u) + 2, '\0');
  r += name_area;
  r += body;
  while (r.size() % 4)
    r.push_back('\0');
  return r;
}
std::string trailer() { return newc(0, 0, 1, 0, "TRAILER!!!", ""); }

class Initramfs : public ::testing::Test {
 protected:
  fake_fs fake;
  std::string tmp;
  void SetUp() override {
    fs = &fake;
    char templ[] = "/tmp/zavik-initramfs-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    tmp = templ;
  }
  void TearDown() override {
    run("rm -rf " + tmp);
    fs = nullptr;
  }
  const char *unpack(std::string archive) {
    std::vector<char> buf(archive.begin(), archive.end());
    return zavik::unpack_to_rootfs(buf.data(), buf.size());
  }
  // A tree with every kind of entry the host can make unprivileged, packed
  // by cpio (newc, given owner) and listed back by cpio -t -v.
  std::string make_tree() {
    std::string t = tmp + "/tree";
    run("set -e; mkdir -p " + t + "/etc/init.d " + t + "/bin " + t + "/empty;"
        "printf 'root:x:0:0::/root:/bin/sh\\n' > " + t + "/etc/passwd;"
        "head -c 1500000 /dev/urandom > " + t + "/bin/big;"  // crosses the decoder's window
        "printf 'x' > " + t + "/bin/one; ln " + t + "/bin/one " + t + "/bin/one-again;"
        "ln -s ../etc/passwd " + t + "/bin/pw; mkfifo " + t + "/fifo;"
        "chmod 4751 " + t + "/bin/one; chmod 700 " + t + "/etc/init.d;"
        "touch -h -d @1234567 " + t + "/bin/pw; touch -d @7654321 " + t + "/etc " + t + "/bin/big;"
        "touch -d @1111 " + t + "/etc/init.d " + t + "/empty " + t + "/bin " + t + "/fifo " + t + "/bin/one");
    return t;
  }
  std::string pack(const std::string &dir, const std::string &format = "newc") {
    return run("cd " + dir + " && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H " + format +
               " --owner=1234:56");
  }
};

TEST_F(Initramfs, UnpacksWhatCpioListsWithDirectoryTimesSetLast) {
  std::string t = make_tree();
  std::string archive = pack(t);
  std::ofstream(tmp + "/a.cpio", std::ios::binary) << archive;
  std::string compressed = run(std::string(lzma) + " " + tmp + "/a.cpio");
  ASSERT_EQ(unpack(compressed), nullptr);

  // cpio -t -v --numeric-uid-gid: mode links uid gid size date name [-> target]
  std::string listing = run("cpio --quiet -i -t -v --numeric-uid-gid < " + tmp + "/a.cpio");
  std::istringstream lines(listing);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string perms, links, uid, gid, size, mon, day, yt, name, arrow, target;
    f >> perms >> links >> uid >> gid >> size >> mon >> day >> yt >> name >> arrow >> target;
    SCOPED_TRACE(line);
    std::string path = fake_fs::norm(name.c_str());
    auto n = fake.at(path.c_str());
    ASSERT_NE(n, nullptr);
    seen.insert(path);
    struct stat st;
    ASSERT_EQ(lstat((t + "/" + path).c_str(), &st), 0);
    EXPECT_EQ(n->mode, st.st_mode);
    EXPECT_EQ(n->uid, 1234u);
    EXPECT_EQ(n->gid, 56u);
    EXPECT_EQ(n->mtime, st.st_mtime) << "time of " << path;
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(n->data, read_file(t + "/" + path));
    }
    if (S_ISLNK(st.st_mode)) {
      EXPECT_EQ(n->data, target);
    }
  }
  EXPECT_EQ(seen.size(), fake.paths.size());
  EXPECT_EQ(seen.size(), 10u);
  // The two names of the hard-linked file are one file.
  EXPECT_EQ(fake.at("bin/one"), fake.at("bin/one-again"));
  EXPECT_EQ(fake.at("bin/one")->data, "x");
  EXPECT_TRUE(fake.fds.empty());
}

TEST_F(Initramfs, ConcatenatedArchivesWithPadding) {
  std::string t = make_tree();
  std::string first = pack(t);
  std::ofstream(tmp + "/a.cpio", std::ios::binary) << first;
  std::string compressed = run(std::string(lzma) + " " + tmp + "/a.cpio");
  std::string second = newc(900, S_IFREG | 0644, 1, 42, "second", "two") + trailer();
  std::string third = newc(901, S_IFDIR | 0755, 2, 43, "third", "") + trailer();
  // Compressed, zero padding to an aligned offset, uncompressed, padding,
  // and a second compressed stream.
  std::string all = compressed + std::string((4 - compressed.size() % 4) % 4 + 8, '\0') + second +
                    std::string(12, '\0');
  std::ofstream(tmp + "/c.cpio", std::ios::binary) << third;
  all += run(std::string(lzma) + " " + tmp + "/c.cpio") + std::string(3, '\0');
  ASSERT_EQ(unpack(all), nullptr);
  EXPECT_EQ(fake.at("etc/passwd")->data, "root:x:0:0::/root:/bin/sh\n");
  EXPECT_EQ(fake.at("second")->data, "two");
  EXPECT_EQ(fake.at("second")->mtime, 42);
  ASSERT_NE(fake.at("third"), nullptr);
  EXPECT_EQ(fake.at("third")->mtime, 43);
}

TEST_F(Initramfs, ErrorMessages) {
  std::string t = tmp + "/small";
  run("mkdir -p " + t + " && printf hi > " + t + "/f");
  std::string plain = pack(t);
  std::ofstream(tmp + "/p.cpio", std::ios::binary) << plain;
  std::string compressed = run(std::string(lzma) + " " + tmp + "/p.cpio");
  std::string odc = pack(t, "odc");
  std::ofstream(tmp + "/o.cpio", std::ios::binary) << odc;
  std::string odc_compressed = run(std::string(lzma) + " " + tmp + "/o.cpio");
  struct {
    const char *what;
    std::string archive;
    const char *message;
  } cases[] = {
      {"odc", odc, "incorrect cpio method used: use -H newc option"},
      {"odc compressed", odc_compressed, "incorrect cpio method used: use -H newc option"},
      {"no magic", "0123456789" + std::string(200, 'x'), "no cpio magic"},
      {"gzip", run("gzip -c " + tmp + "/p.cpio"), "compression method gzip not configured"},
      {"junk after the stream", compressed + "JUNK", "junk in compressed archive"},
      {"junk", "JUNK", "junk in compressed archive"},
      {"truncated stream", compressed.substr(0, compressed.size() / 2), "unexpected EOF"},
      {"unaligned junk after padding", plain + std::string(2, '\0') + "07", "broken padding"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake.paths.clear();
    const char *msg = unpack(c.archive);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, c.message);
    EXPECT_TRUE(fake.fds.empty());
  }
}

TEST_F(Initramfs, MalformedRecordsAreSkippedWhole) {
  std::string long_target(4097, 't');
  std::string a = newc(1, S_IFREG | 0644, 1, 5, "", "body-of-nameless", 0) +
                  newc(2, S_IFREG | 0644, 1, 5, std::string(4096, 'h'), "body", 4097) +
                  newc(3, S_IFLNK | 0777, 1, 5, "longlink", long_target) +
                  newc(4, S_IFDIR | 0755, 2, 5, "dir-with-data", "data") +
                  newc(5, S_IFREG | 0600, 1, 6, "kept", "ok") + trailer();
  ASSERT_EQ(unpack(a), nullptr);
  EXPECT_EQ(fake.paths.size(), 1u);
  ASSERT_NE(fake.at("kept"), nullptr);
  EXPECT_EQ(fake.at("kept")->data, "ok");
  EXPECT_EQ(fake.at("kept")->mode, S_IFREG | 0600u);

  // The same skip when the decoder's 1 MiB window ends inside the header, so
  // that the header is collected from two pieces.
  fake.paths.clear();
  std::string b = newc(1, S_IFREG | 0644, 1, 5, "pad", std::string(1048408, 'p')) +
                  newc(2, S_IFREG | 0644, 1, 5, "", "nameless", 0) + newc(3, S_IFREG | 0600, 1, 6, "kept", "ok") +
                  trailer();
  ASSERT_EQ(b.find("070701", 1), 1048576u - 52);
  std::ofstream(tmp + "/b.cpio", std::ios::binary) << b;
  ASSERT_EQ(unpack(run(std::string(lzma) + " " + tmp + "/b.cpio")), nullptr);
  EXPECT_EQ(fake.paths.size(), 2u);
  ASSERT_NE(fake.at("kept"), nullptr);
  EXPECT_EQ(fake.at("kept")->data, "ok");
}

TEST_F(Initramfs, ExistingPathsAndHardLinks) {
  std::string a =
      // Replaces a file by a directory, and an empty directory by a file; a
      // non-empty directory stays and the file is not created.
      newc(1, S_IFDIR | 0755, 2, 7, "was-file", "") + newc(2, S_IFREG | 0644, 1, 7, "was-dir", "now a file") +
      newc(3, S_IFREG | 0644, 1, 7, "full-dir", "lost") +
      // Two records of one inode: the second's data goes into the shared file.
      newc(10, S_IFREG | 0644, 2, 8, "link-a", "") + newc(10, S_IFREG | 0644, 2, 8, "link-b", "shared") +
      // A symlink replaces whatever stands at its path.
      newc(11, S_IFLNK | 0777, 1, 9, "was-link-target", "link-a") + trailer() +
      // After the trailer the link table is empty: the same inode is a new file.
      newc(10, S_IFREG | 0644, 2, 8, "link-c", "new") + trailer();
  fake_fs &f = fake;
  auto entry = [](unsigned mode) {
    auto n = std::make_shared<node>();
    n->mode = mode;
    return n;
  };
  f.paths["was-file"] = entry(S_IFREG | 0644);
  f.paths["was-dir"] = entry(S_IFDIR | 0755);
  f.paths["full-dir"] = entry(S_IFDIR | 0755);
  f.paths["full-dir/inside"] = entry(S_IFREG | 0644);
  f.paths["was-link-target"] = entry(S_IFREG | 0644);
  ASSERT_EQ(unpack(a), nullptr);
  EXPECT_TRUE(S_ISDIR(f.at("was-file")->mode));
  EXPECT_EQ(f.at("was-file")->mtime, 7);
  EXPECT_TRUE(S_ISREG(f.at("was-dir")->mode));
  EXPECT_EQ(f.at("was-dir")->data, "now a file");
  EXPECT_TRUE(S_ISDIR(f.at("full-dir")->mode));
  EXPECT_NE(f.at("full-dir/inside"), nullptr);
  EXPECT_EQ(f.at("link-a"), f.at("link-b"));
  EXPECT_EQ(f.at("link-a")->data, "shared");
  EXPECT_TRUE(S_ISLNK(f.at("was-link-target")->mode));
  EXPECT_EQ(f.at("was-link-target")->data, "link-a");
  EXPECT_NE(f.at("link-c"), f.at("link-a"));
  EXPECT_EQ(f.at("link-c")->data, "new");
  EXPECT_TRUE(f.fds.empty());
}

TEST_F(Initramfs, WriteErrorAndTruncatedArchiveCloseTheFile) {
  std::string body(5000, 'b');
  fake.fail_writes_after = 2;
  const char *msg = unpack(newc(1, S_IFREG | 0644, 1, 1, "f", body) + trailer());
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg, "write error");
  EXPECT_TRUE(fake.fds.empty());

  fake.paths.clear();
  fake.fail_writes_after = -1;
  std::string cut = newc(1, S_IFREG | 0644, 1, 1, "g", body).substr(0, 3000);
  EXPECT_EQ(unpack(cut), nullptr);  // an uncompressed archive may simply end
  EXPECT_TRUE(fake.fds.empty());
  // ftruncate gave the file its full size; the body arrived up to the cut.
  EXPECT_EQ(fake.at("g")->data, std::string(3000 - 112, 'b') + std::string(5000 - 3000 + 112, '\0'));
}

// Links whose records end at every offset modulo 4, the first ("ab" to
// "/abc") right on a boundary, so that the next header follows the target's
// last byte; files after them must all arrive, plain and compressed.
TEST_F(Initramfs, SymlinkTargetsEndingOnEveryAlignmentLeaveTheNextHeaderWhole) {
  std::string t = tmp + "/links";
  run("set -e; mkdir -p " + t + "; cd " + t + "; ln -s /abc ab; ln -s /abcd ac; ln -s /abcde ad; ln -s /ab ae;"
      "printf one > b; printf two > c; mkdir d; printf three > d/e");
  std::string plain = pack(t);
  std::ofstream(tmp + "/l.cpio", std::ios::binary) << plain;
  std::string compressed = run(std::string(lzma) + " " + tmp + "/l.cpio");
  const std::pair<const char *, std::string> archives[] = {{"plain", plain}, {"lzma", compressed}};
  for (auto &[kind, archive] : archives) {
    SCOPED_TRACE(kind);
    fake.paths.clear();
    ASSERT_EQ(unpack(archive), nullptr);
    const std::pair<const char *, const char *> links[] = {
        {"ab", "/abc"}, {"ac", "/abcd"}, {"ad", "/abcde"}, {"ae", "/ab"}};
    for (auto &[name, target] : links) {
      ASSERT_NE(fake.at(name), nullptr) << name;
      EXPECT_TRUE(S_ISLNK(fake.at(name)->mode)) << name;
      EXPECT_EQ(fake.at(name)->data, target);
    }
    ASSERT_NE(fake.at("b"), nullptr);
    EXPECT_EQ(fake.at("b")->data, "one");
    ASSERT_NE(fake.at("c"), nullptr);
    EXPECT_EQ(fake.at("c")->data, "two");
    ASSERT_NE(fake.at("d/e"), nullptr);
    EXPECT_EQ(fake.at("d/e")->data, "three");
  }
}

TEST(InitramfsOptions, RetainInitrd) {
  char empty[] = "";
  char value[] = "=1";
  EXPECT_EQ(zavik::retain_initrd_param(value), 0);
  EXPECT_EQ(zavik::retain_initrd_param(empty), 1);
}

}  // namespace
