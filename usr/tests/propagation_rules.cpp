// Mount propagation from user space, read back through mountinfo: a mount on
// a shared mount with two peers puts a peer copy on each, a slave gets a slave
// copy and sends nothing back, a mount both shared and slave lists "shared:"
// before "master:", a move refused for a mount of a shared parent and for a
// tree holding an unbindable mount into a shared one, an unmount propagates
// except to copies with children of their own, and a propagated copy in use
// makes the unmount busy.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr unsigned long MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_UNBINDABLE = 0x20000, MS_SLAVE = 0x80000,
                        MS_SHARED = 0x100000;

#define CHECK(cond) MM_CHECK("propagation_rules", cond)

char text[16384];

bool load() {
  long fd = open("/proc/self/mountinfo", O_RDONLY);
  if (fd < 0)
    return false;
  long total = 0, n;
  while ((n = read(int(fd), text + total, sizeof(text) - 1 - total)) > 0)
    total += n;
  text[total] = 0;
  close(int(fd));
  return total > 0;
}

// The mountinfo line of the mount on path (the last one listed), or NULL.
const char *line_of(const char *path, char *line, size_t size) {
  char needle[96];
  snprintf(needle, sizeof(needle), " %s ", path);
  size_t nl = strlen(needle);
  const char *found = nullptr;
  for (const char *start = text; *start;) {
    const char *end = start;
    while (*end && *end != '\n')
      end++;
    // The mount point is the fifth field.
    const char *p = start;
    for (int field = 0; field < 4 && p < end; p++)
      field += *p == ' ';
    if (p > start && strncmp(p - 1, needle, nl) == 0) {
      size_t len = size_t(end - start) < size - 1 ? size_t(end - start) : size - 1;
      for (size_t i = 0; i < len; i++)
        line[i] = start[i];
      line[len] = 0;
      found = line;
    }
    start = *end ? end + 1 : end;
  }
  return found;
}

// The number after tag ("shared:" or "master:") in the line, or 0.
long tag_value(const char *line, const char *tag) {
  size_t tl = strlen(tag);
  for (const char *p = line; *p && !(p[0] == ' ' && p[1] == '-' && p[2] == ' '); p++) {
    if (strncmp(p, tag, tl) == 0) {
      long v = 0;
      for (p += tl; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
      return v;
    }
  }
  return 0;
}

long group(const char *path, const char *tag) {
  char line[256];
  return load() && line_of(path, line, sizeof(line)) ? tag_value(line, tag) : -1;
}

bool mounted(const char *path) {
  char line[256];
  return load() && line_of(path, line, sizeof(line));
}

// The mounts listed on path, in list order: id, parent id and type.
struct stacked {
  long id, parent;
  char type[16];
};

long number_at(const char *&p) {
  long v = 0;
  while (*p >= '0' && *p <= '9')
    v = v * 10 + (*p++ - '0');
  return v;
}

int stack_on(const char *path, stacked *out, int max) {
  char needle[96];
  snprintf(needle, sizeof(needle), " %s ", path);
  size_t nl = strlen(needle);
  int n = 0;
  for (const char *start = text; *start && n < max;) {
    const char *end = start;
    while (*end && *end != '\n')
      end++;
    const char *p = start;
    for (int field = 0; field < 4 && p < end; p++)
      field += *p == ' ';
    if (p > start && strncmp(p - 1, needle, nl) == 0) {
      const char *q = start;
      out[n].id = number_at(q);
      q++;
      out[n].parent = number_at(q);
      const char *t = start;
      while (t < end && !(t[0] == ' ' && t[1] == '-' && t[2] == ' '))
        t++;
      t += 3;
      size_t i = 0;
      while (t < end && *t != ' ' && i < sizeof(out[n].type) - 1)
        out[n].type[i++] = *t++;
      out[n].type[i] = 0;
      n++;
    }
    start = *end ? end + 1 : end;
  }
  return n;
}

// The id of the mount on path.
long group_parent_id(const char *path) {
  stacked s[4];
  int n = stack_on(path, s, 4);
  return n ? s[n - 1].id : -1;
}

long mkdir(const char *p) { return zu_syscall(NR_mkdir, long(p), 0755); }
long umount(const char *p) { return zu_syscall(NR_umount2, long(p), 0); }
long change(const char *p, unsigned long type) { return mount(nullptr, p, nullptr, type, nullptr); }
long bind(const char *from, const char *to) { return mount(from, to, nullptr, MS_BIND, nullptr); }
long move(const char *from, const char *to) { return mount(from, to, nullptr, MS_MOVE, nullptr); }

}  // namespace

int main(int, char **, char **) {
  mkdir("/tmp/prop");
  CHECK(mount("tmpfs", "/tmp/prop", "tmpfs", 0, nullptr) == 0);
  static const char *const dirs[] = {"/tmp/prop/a", "/tmp/prop/b", "/tmp/prop/c", "/tmp/prop/d"};
  for (const char *d : dirs)
    CHECK(mkdir(d) == 0);
  CHECK(mount("tmpfs", "/tmp/prop/a", "tmpfs", 0, nullptr) == 0);
  static const char *const subdirs[] = {"/tmp/prop/a/x", "/tmp/prop/a/w", "/tmp/prop/a/q", "/tmp/prop/a/m"};
  for (const char *d : subdirs)
    CHECK(mkdir(d) == 0);
  CHECK(change("/tmp/prop/a", MS_SHARED) == 0);
  long g = group("/tmp/prop/a", "shared:");
  CHECK(g > 0);
  // Binds of a shared mount are its peers; d becomes a slave of the group.
  CHECK(bind("/tmp/prop/a", "/tmp/prop/b") == 0 && bind("/tmp/prop/a", "/tmp/prop/c") == 0);
  CHECK(bind("/tmp/prop/a", "/tmp/prop/d") == 0 && change("/tmp/prop/d", MS_SLAVE) == 0);
  CHECK(group("/tmp/prop/b", "shared:") == g && group("/tmp/prop/c", "shared:") == g);
  CHECK(group("/tmp/prop/d", "shared:") == 0 && group("/tmp/prop/d", "master:") == g);

  // A mount on one peer: a peer copy on each other peer, a slave copy on d.
  CHECK(mount("ramfs", "/tmp/prop/a/x", "ramfs", 0, nullptr) == 0);
  long gx = group("/tmp/prop/a/x", "shared:");
  CHECK(gx > 0 && gx != g);
  CHECK(group("/tmp/prop/b/x", "shared:") == gx && group("/tmp/prop/c/x", "shared:") == gx);
  CHECK(group("/tmp/prop/d/x", "shared:") == 0 && group("/tmp/prop/d/x", "master:") == gx);
  // A slave sends nothing back.
  CHECK(mkdir("/tmp/prop/d/x/only") == 0);
  CHECK(mount("tmpfs", "/tmp/prop/d/x/only", "tmpfs", 0, nullptr) == 0);
  CHECK(!mounted("/tmp/prop/a/x/only") && !mounted("/tmp/prop/b/x/only"));
  CHECK(umount("/tmp/prop/d/x/only") == 0);

  // Shared and slave at once: the shared field comes first.
  CHECK(change("/tmp/prop/d", MS_SHARED) == 0);
  char line[256];
  CHECK(load() && line_of("/tmp/prop/d", line, sizeof(line)));
  long gd = tag_value(line, "shared:");
  CHECK(gd > 0 && gd != g && tag_value(line, "master:") == g);
  char want[48];
  snprintf(want, sizeof(want), " shared:%ld master:%ld ", gd, g);
  bool order = false;
  for (const char *p = line; *p && !order; p++)
    order = strncmp(p, want, strlen(want)) == 0;
  CHECK(order);

  // A mount of a shared parent is not moved (its copies would stay behind),
  // and that is found before the move into itself; a tree holding an
  // unbindable mount goes nowhere shared, but elsewhere.
  CHECK(mkdir("/tmp/prop/a/x/sub") == 0 && mkdir("/tmp/prop/mv") == 0 && mkdir("/tmp/prop/u") == 0);
  CHECK(move("/tmp/prop/a/x", "/tmp/prop/a/x/sub") == -EINVAL);
  CHECK(move("/tmp/prop/a/x", "/tmp/prop/mv") == -EINVAL);
  CHECK(!mounted("/tmp/prop/mv") && group("/tmp/prop/a/x", "shared:") == gx);
  CHECK(mount("tmpfs", "/tmp/prop/u", "tmpfs", 0, nullptr) == 0 && mkdir("/tmp/prop/u/in") == 0);
  CHECK(mount("tmpfs", "/tmp/prop/u/in", "tmpfs", 0, nullptr) == 0 && change("/tmp/prop/u/in", MS_UNBINDABLE) == 0);
  CHECK(move("/tmp/prop/u", "/tmp/prop/a/m") == -EINVAL);
  CHECK(move("/tmp/prop/u/in", "/tmp/prop/a/m") == -EINVAL);
  CHECK(!mounted("/tmp/prop/a/m") && !mounted("/tmp/prop/b/m") && mounted("/tmp/prop/u/in"));
  CHECK(move("/tmp/prop/u", "/tmp/prop/mv") == 0);
  CHECK(mounted("/tmp/prop/mv/in") && !mounted("/tmp/prop/u"));
  CHECK(umount("/tmp/prop/mv/in") == 0 && umount("/tmp/prop/mv") == 0);

  // The unmount propagates to the copies.
  CHECK(umount("/tmp/prop/a/x") == 0);
  CHECK(!mounted("/tmp/prop/a/x") && !mounted("/tmp/prop/b/x") && !mounted("/tmp/prop/c/x") &&
        !mounted("/tmp/prop/d/x"));

  // A copy in use makes it busy; one with a child of its own stays.
  CHECK(mount("ramfs", "/tmp/prop/a/w", "ramfs", 0, nullptr) == 0);
  CHECK(mounted("/tmp/prop/b/w") && mounted("/tmp/prop/d/w"));
  long fd = open("/tmp/prop/c/w", O_RDONLY | O_DIRECTORY);
  CHECK(fd >= 0);
  CHECK(umount("/tmp/prop/a/w") == -EBUSY);
  close(int(fd));
  // d/w is a slave: a mount on it stays its own.
  CHECK(mkdir("/tmp/prop/d/w/sub") == 0);
  CHECK(mount("tmpfs", "/tmp/prop/d/w/sub", "tmpfs", 0, nullptr) == 0);
  CHECK(umount("/tmp/prop/a/w") == 0);
  CHECK(!mounted("/tmp/prop/b/w") && !mounted("/tmp/prop/c/w"));
  CHECK(mounted("/tmp/prop/d/w") && mounted("/tmp/prop/d/w/sub"));
  CHECK(umount("/tmp/prop/d/w/sub") == 0 && umount("/tmp/prop/d/w") == 0);

  // A mount already on a receiving mount's place goes on top of the copy, and
  // back into its place when the copy is unmounted.
  CHECK(mount("tmpfs", "/tmp/prop/d/q", "tmpfs", 0, nullptr) == 0);
  CHECK(mount("ramfs", "/tmp/prop/a/q", "ramfs", 0, nullptr) == 0);
  CHECK(load());
  stacked at[4];
  CHECK(stack_on("/tmp/prop/d/q", at, 4) == 2);
  const stacked &copy = strcmp(at[0].type, "ramfs") ? at[1] : at[0], &cover = &copy == at ? at[1] : at[0];
  CHECK(!strcmp(copy.type, "ramfs") && !strcmp(cover.type, "tmpfs") && cover.parent == copy.id);
  CHECK(umount("/tmp/prop/a/q") == 0);
  CHECK(!mounted("/tmp/prop/b/q") && load());
  CHECK(stack_on("/tmp/prop/d/q", at, 4) == 1 && !strcmp(at[0].type, "tmpfs") &&
        at[0].parent == group_parent_id("/tmp/prop/d"));
  CHECK(umount("/tmp/prop/d/q") == 0);

  for (int i = 3; i >= 0; i--)
    CHECK(umount(dirs[i]) == 0);
  CHECK(umount("/tmp/prop") == 0);
  return failures;
}
