// /sys/kernel/slab: a directory per cache, mergeable caches under their
// unique names with one link per cache name sharing them, and the tuning
// files' write rules through sysfs.
#include <zu.h>

using namespace zu;

namespace {

int failures;
void check(bool ok, const char *what, long got) {
  if (!ok) {
    printf("slab_dirs: FAILED: %s (got %ld)\n", what, got);
    failures++;
  }
}

long put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

// The file's text (empty when unreadable) and its length in *len.
const char *get(const char *path, long *len = nullptr) {
  static char buf[256];
  buf[0] = 0;
  long fd = open(path, O_RDONLY);
  long n = fd < 0 ? fd : read(int(fd), buf, sizeof(buf) - 1);
  if (fd >= 0)
    close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  if (len)
    *len = n;
  return buf;
}

bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }

long decimal(const char *s) {
  long v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    v = v * 10 + (*s - '0');
  return v;
}

// The last component of a link's text, or an empty string.
const char *link_target(const char *path) {
  static char buf[256];
  long n = zu_syscall(NR_readlink, long(path), long(buf), sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = 0;
  const char *last = buf;
  for (const char *p = buf; *p; p++)
    if (*p == '/')
      last = p + 1;
  return last;
}

constexpr int max_entries = 256;
struct entry {
  char name[48];
  u8 type;
};
entry entries[max_entries];
int nr_entries;

void list_slab() {
  long fd = open("/sys/kernel/slab", O_RDONLY | O_DIRECTORY);
  check(fd >= 0, "open /sys/kernel/slab", fd);
  if (fd < 0)
    return;
  alignas(8) char buf[2048];
  long n;
  while ((n = getdents64(int(fd), buf, sizeof(buf))) > 0) {
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] == '.' || nr_entries == max_entries || strlen(d->d_name) >= sizeof(entries[0].name))
        continue;
      snprintf(entries[nr_entries].name, sizeof(entries[0].name), "%s", d->d_name);
      entries[nr_entries++].type = d->d_type;
    }
  }
  close(int(fd));
}

}  // namespace

int main(int, char **, char **) {
  list_slab();
  check(nr_entries > 10, "caches listed", nr_entries);

  // Boot caches are never merged: their directories carry the cache name.
  check(same(get("/sys/kernel/slab/kmem_cache/aliases"), "0\n"), "kmem_cache is a directory of its own", 0);

  // kmalloc-128 shares the unique name of its stride.
  const char *target = link_target("/sys/kernel/slab/kmalloc-128");
  check(same(target, ":0000128"), "kmalloc-128 links to :0000128", long(strlen(target)));
  check(same(get("/sys/kernel/slab/kmalloc-128/object_size"), "128\n"), "object_size", 0);
  check(same(get("/sys/kernel/slab/:0000128/slab_size"), "128\n"), "slab_size through the unique name", 0);
  long len = -1;
  get("/sys/kernel/slab/kmalloc-128/ctor", &len);
  check(len == 0, "ctor of a cache without one is empty", len);

  // Every link of the directory names a cache sharing it: the links to each
  // unique name are its aliases plus one.
  for (int i = 0; i < nr_entries; i++) {
    if (entries[i].name[0] != ':' || entries[i].type != DT_DIR)
      continue;
    int links = 0;
    for (int j = 0; j < nr_entries; j++) {
      if (entries[j].type != DT_LNK)
        continue;
      char path[96];
      snprintf(path, sizeof(path), "/sys/kernel/slab/%s", entries[j].name);
      links += same(link_target(path), entries[i].name);
    }
    char path[96];
    snprintf(path, sizeof(path), "/sys/kernel/slab/%s/aliases", entries[i].name);
    long aliases = decimal(get(path));
    if (links != aliases + 1) {
      printf("slab_dirs: %s has %d links and %ld aliases\n", entries[i].name, links, aliases);
      check(false, "links match aliases", links);
    }
  }

  // Tuning files.
  const char *dir = "/sys/kernel/slab/kmalloc-128/";
  char path[96];
  snprintf(path, sizeof(path), "%smin_partial", dir);
  check(put(path, "3") == 1, "min_partial 3 written", 0);
  check(same(get(path), "5\n"), "min_partial clamped to 5", 0);
  check(put(path, "20") == 2 && same(get(path), "10\n"), "min_partial clamped to 10", 0);
  snprintf(path, sizeof(path), "%scpu_partial", dir);
  long r = put(path, "1");
  check(r == -EINVAL, "cpu_partial 1", r);
  check(put(path, "0") == 1, "cpu_partial 0", 0);
  snprintf(path, sizeof(path), "%sshrink", dir);
  r = put(path, "0");
  check(r == -EINVAL, "shrink 0", r);
  check(put(path, "1") == 1, "shrink 1", 0);
  snprintf(path, sizeof(path), "%sobject_size", dir);
  r = put(path, "1");
  check(r < 0, "a read-only file refuses writes", r);

  if (failures)
    return 1;
  printf("slab_dirs: %d entries, all checks passed\n", nr_entries);
  return 0;
}
