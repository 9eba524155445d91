// The bpf system call from user mode: the attribute-size rule, map creation
// checks, element calls of hash and array maps, the limits of an
// unprivileged array, object information, maps of maps, the device map and
// the "bpf" file system with pins, and program loads through the verifier
// as root and as user 65534, among them programs that try to turn a pointer
// into a number and one that reads through a lookup result whose copy alone
// was tested against 0.
#include <zu.h>

using namespace zu;

namespace {

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("bpf_calls: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

enum : long {
  MAP_CREATE = 0,
  MAP_LOOKUP = 1,
  MAP_UPDATE = 2,
  MAP_DELETE = 3,
  MAP_NEXT_KEY = 4,
  PROG_LOAD = 5,
  OBJ_PIN = 6,
  OBJ_GET = 7,
  PROG_NEXT_ID = 11,
  MAP_NEXT_ID = 12,
  PROG_BY_ID = 13,
  MAP_BY_ID = 14,
  INFO_BY_FD = 15,
};
enum : u32 {
  HASH = 1, ARRAY = 2, PROG_ARRAY = 3, PERF_EVENT_ARRAY = 4, LRU_HASH = 9, LPM_TRIE = 11, ARRAY_OF_MAPS = 12, HASH_OF_MAPS = 13,
  DEVMAP = 14,
};
constexpr u32 NO_PREALLOC = 1;

// The 48-byte attribute record; pointers are 64-bit fields.
union attr_t {
  struct {
    u32 map_type, key_size, value_size, max_entries, map_flags, inner_map_fd, numa_node;
  } create;
  struct {
    u32 map_fd, pad;
    u64 key, value, flags;
  } elem;
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, text;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version, prog_flags;
  } load;
  struct {
    u64 pathname;
    u32 bpf_fd;
  } obj;
  struct {
    u32 bpf_fd, info_len;
    u64 info;
  } info;
  u8 raw[48];
};

u64 ptr(const void *p) { return u64(unsigned(long(p))); }
void zero(void *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = 0;
}

long bpf(long cmd, attr_t *a, unsigned size = sizeof(attr_t)) { return zu_syscall(NR_bpf, cmd, long(a), long(size)); }

long map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0, u32 inner = 0) {
  attr_t a;
  zero(&a, sizeof(a));
  a.create = {type, key_size, value_size, max_entries, flags, inner, 0};
  return bpf(MAP_CREATE, &a);
}

long elem(long cmd, long fd, const void *key, void *value, u64 flags = 0) {
  attr_t a;
  zero(&a, sizeof(a));
  a.elem.map_fd = u32(fd);
  a.elem.key = ptr(key);
  a.elem.value = ptr(value);
  a.elem.flags = flags;
  return bpf(cmd, &a);
}
long update(long fd, u32 key, u32 value, u64 flags = 0) { return elem(MAP_UPDATE, fd, &key, &value, flags); }
long lookup(long fd, u32 key, u32 *value) { return elem(MAP_LOOKUP, fd, &key, value); }

struct map_info {
  u32 type, id, key_size, value_size, max_entries, map_flags;
};

long info_of(long fd, void *info, u32 len, u32 *len_out) {
  attr_t a;
  zero(&a, sizeof(a));
  a.info.bpf_fd = u32(fd);
  a.info.info_len = len;
  a.info.info = ptr(info);
  long r = bpf(INFO_BY_FD, &a);
  *len_out = a.info.info_len;
  return r;
}

u32 map_id(long fd) {
  map_info mi;
  u32 len;
  zero(&mi, sizeof(mi));
  return info_of(fd, &mi, sizeof(mi), &len) == 0 ? mi.id : 0;
}

// Runs fn in a child: its exit status, or 128 + the signal.
int in_child(int (*fn)()) {
  long pid = fork();
  if (pid == 0)
    exit(fn());
  int status = -1;
  if (pid < 0 || wait4(pid, &status, 0) != pid)
    return -1;
  return exited(status) ? exit_code(status) : 128 + term_signal(status);
}

bool drop_privilege() { return zu_syscall(NR_setresgid, 65534, 65534, 65534) == 0 && zu_syscall(NR_setresuid, 65534, 65534, 65534) == 0; }

void attribute_sizes() {
  u8 big[4097];
  zero(big, sizeof(big));
  auto *a = reinterpret_cast<attr_t *>(big);
  a->create = {ARRAY, 4, 4, 1, 0, 0, 0};
  long fd = bpf(MAP_CREATE, a, 49);
  CHECK(fd >= 0);  // a zero 49th byte is allowed
  close(int(fd));
  big[48] = 1;
  CHECK(bpf(MAP_CREATE, a, 49) == -E2BIG);
  big[48] = 0;
  CHECK(bpf(MAP_CREATE, a, 4097) == -E2BIG);
  fd = bpf(MAP_CREATE, a, 4096);
  CHECK(fd >= 0);
  close(int(fd));
  // A record that ends before the fields needs is read as zeros: no entries.
  CHECK(bpf(MAP_CREATE, a, 12) == -EINVAL);
  CHECK(zu_syscall(NR_bpf, MAP_CREATE, 1, 48) == -EFAULT);
  const long unknown[] = {8, 9, 16, 100};
  for (long cmd : unknown)
    CHECK(bpf(cmd, a) == -EINVAL);
}

void create_checks() {
  attr_t a;
  zero(&a, sizeof(a));
  a.create = {ARRAY, 4, 4, 1, 0, 0, 0};
  a.raw[28] = 1;
  CHECK(bpf(MAP_CREATE, &a) == -EINVAL);
  const u32 no_type[] = {0, 7, 8, 15};
  for (u32 type : no_type)
    CHECK(map_create(type, 4, 4, 1) == -EINVAL);
  long fd = map_create(HASH, 512, 4, 1);
  CHECK(fd >= 0);
  close(int(fd));
  CHECK(map_create(HASH, 513, 4, 1) == -E2BIG);
  CHECK(map_create(LRU_HASH, 4, 4, 4, NO_PREALLOC) == -ENOTSUPP);
  CHECK(map_create(LPM_TRIE, 8, 4, 4, 0) == -EINVAL);
  CHECK(in_child([] {
          if (!drop_privilege())
            return 1;
          return map_create(LRU_HASH, 4, 4, 4) == -EPERM ? 0 : 2;
        }) == 0);
  // Program load: its own checks, then the verifier, which refuses the
  // all-zero slot (a 32-bit immediate load).
  u64 insns[4097];
  zero(insns, sizeof(insns));
  zero(&a, sizeof(a));
  a.load.prog_type = 1;
  a.load.insns = ptr(insns);
  a.load.text = ptr("GPL");
  a.load.insn_cnt = 4097;
  CHECK(bpf(PROG_LOAD, &a) == -E2BIG);
  a.load.insn_cnt = 0;
  CHECK(bpf(PROG_LOAD, &a) == -E2BIG);
  a.load.insn_cnt = 4096;
  CHECK(bpf(PROG_LOAD, &a) == -EINVAL);
  a.load.prog_flags = 2;
  CHECK(bpf(PROG_LOAD, &a) == -EINVAL);
}

void hash_and_array() {
  long h = map_create(HASH, 4, 4, 2);
  CHECK(h >= 0);
  u32 v = 0;
  CHECK(update(h, 1, 11) == 0 && update(h, 2, 22) == 0);
  CHECK(update(h, 3, 33) == -E2BIG);
  CHECK(update(h, 1, 12, 3) == -EINVAL);
  CHECK(lookup(h, 1, &v) == 0 && v == 11);
  CHECK(lookup(h, 9, &v) == -ENOENT);
  u32 key = 1;
  CHECK(elem(MAP_DELETE, h, &key, nullptr) == 0 && elem(MAP_DELETE, h, &key, nullptr) == -ENOENT);
  u32 next = 0;
  CHECK(elem(MAP_NEXT_KEY, h, nullptr, &next) == 0 && next == 2);
  CHECK(elem(MAP_NEXT_KEY, h, &next, &next) == -ENOENT);
  CHECK(elem(MAP_LOOKUP, h, reinterpret_cast<void *>(1), &v) == -EFAULT);
  // Every element command checks its attribute's tail, the descriptor and
  // the key before it does anything: a byte just behind the command's
  // fields, a descriptor that is not open, one that is not a map, and a
  // key that cannot be read.
  const struct {
    long cmd;
    unsigned first_unused;
    bool value;  // the command takes a value pointer
  } elem_cmds[] = {{MAP_LOOKUP, 24, true}, {MAP_UPDATE, 32, true}, {MAP_DELETE, 16, false}, {MAP_NEXT_KEY, 24, true}};
  long not_map = open("/proc/self/mounts", O_RDONLY);
  for (const auto &c : elem_cmds) {
    u32 *value = c.value ? &v : nullptr;
    attr_t a;
    zero(&a, sizeof(a));
    a.elem.map_fd = u32(h);
    a.elem.key = ptr(&key);
    a.elem.value = ptr(value);
    a.raw[c.first_unused] = 1;
    CHECK(bpf(c.cmd, &a) == -EINVAL);
    CHECK(elem(c.cmd, 999, &key, value) == -EBADF);
    CHECK(elem(c.cmd, not_map, &key, value) == -EINVAL);
    CHECK(elem(c.cmd, h, reinterpret_cast<void *>(1), value) == -EFAULT);
  }
  close(int(not_map));
  CHECK(lookup(h, 1, &v) == -ENOENT);  // the refused updates added nothing
  close(int(h));

  long arr = map_create(ARRAY, 4, 4, 5);
  CHECK(arr >= 0);
  CHECK(update(arr, 4, 44) == 0 && lookup(arr, 4, &v) == 0 && v == 44);
  CHECK(update(arr, 5, 1) == -E2BIG && update(arr, 0, 1, 1) == -EEXIST);
  key = 0;
  CHECK(elem(MAP_DELETE, arr, &key, nullptr) == -EINVAL);
  char path[40], text[400];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", arr);
  long fd = open(path, O_RDONLY);
  long n = fd >= 0 ? read(int(fd), text, sizeof(text) - 1) : -1;
  close(int(fd));
  if (n > 0) {
    text[n] = 0;
    const char *want = "map_type:\t2\nkey_size:\t4\nvalue_size:\t4\nmax_entries:\t5\nmap_flags:\t0x0\nmemlock:\t4096\n";
    bool found = false;
    for (const char *p = text; *p && !found; p++)
      found = strncmp(p, want, strlen(want)) == 0;
    CHECK(found);
    if (!found)
      printf("bpf_calls: fdinfo: %s\n", text);
  }
  CHECK(n > 0);

  // Information: the record is 24 bytes; a longer user record must be zero
  // behind them and gets the length it holds back.
  u8 info[48];
  zero(info, sizeof(info));
  u32 len = 0;
  CHECK(info_of(arr, info, 48, &len) == 0 && len == 24);
  auto *mi = reinterpret_cast<map_info *>(info);
  CHECK(mi->type == ARRAY && mi->max_entries == 5 && mi->id != 0);
  // A shorter user record gets only the bytes it has room for.
  zero(info, sizeof(info));
  CHECK(info_of(arr, info, 8, &len) == 0 && len == 8 && mi->type == ARRAY && mi->key_size == 0);
  info[30] = 1;
  CHECK(info_of(arr, info, 48, &len) == -E2BIG);
  CHECK(info_of(arr, info, 4097, &len) == -E2BIG);
  CHECK(info_of(999, info, 24, &len) == -EBADFD);
  long plain = open("/proc/self/mounts", O_RDONLY);
  CHECK(info_of(plain, info, 24, &len) == -EINVAL);
  close(int(plain));
  close(int(arr));
}

int unprivileged() {
  if (!drop_privilege())
    return 1;
  long arr = map_create(ARRAY, 4, 4, 5);
  if (arr < 0)
    return 2;
  u32 v = 0;
  if (update(arr, 4, 7) != 0 || lookup(arr, 4, &v) != 0 || v != 7)
    return 3;
  // Room for 8 is allocated, but 5 is the limit.
  if (update(arr, 5, 7) != -E2BIG || update(arr, 7, 7) != -E2BIG || lookup(arr, 5, &v) != -ENOENT)
    return 4;
  u32 next = 0, key = 4;
  if (elem(MAP_NEXT_KEY, arr, &key, &next) != -ENOENT)
    return 5;
  attr_t a;
  zero(&a, sizeof(a));
  if (bpf(MAP_NEXT_ID, &a) != -EPERM)
    return 6;
  if (map_create(DEVMAP, 4, 4, 2) != -EPERM || map_create(LPM_TRIE, 8, 4, 2, NO_PREALLOC) != -EPERM)
    return 7;
  // Loads: socket filters pass the privilege test (and then the verifier
  // refuses the all-zero slot), other types do not; a wrong version code
  // comes first.
  u64 insns[2] = {};
  zero(&a, sizeof(a));
  a.load.insns = ptr(insns);
  a.load.insn_cnt = 2;
  a.load.text = ptr("GPL");
  a.load.prog_type = 1;
  if (bpf(PROG_LOAD, &a) != -EINVAL)
    return 8;
  a.load.prog_type = 3;
  if (bpf(PROG_LOAD, &a) != -EPERM)
    return 9;
  a.load.prog_type = 2;
  if (bpf(PROG_LOAD, &a) != -EINVAL)
    return 10;
  zero(&a, sizeof(a));
  a.raw[0] = 1;  // id 1
  if (bpf(MAP_BY_ID, &a) != -EPERM || bpf(PROG_NEXT_ID, &a) != -EPERM)
    return 11;
  return 0;
}

// The identifier commands find a map by the number its information gives.
void identifiers() {
  long m = map_create(HASH, 4, 4, 1);
  CHECK(m >= 0);
  u32 id = map_id(m);
  CHECK(id != 0);
  attr_t a;
  zero(&a, sizeof(a));
  u32 *w = reinterpret_cast<u32 *>(a.raw);
  w[0] = id - 1;
  CHECK(bpf(MAP_NEXT_ID, &a) == 0 && w[1] == id);
  w[0] = id;
  long r = bpf(MAP_NEXT_ID, &a);
  CHECK(r == 0 || r == -ENOENT);
  CHECK(r != 0 || w[1] > id);
  w[0] = 0x7fffffff;
  CHECK(bpf(MAP_NEXT_ID, &a) == -EINVAL);
  zero(&a, sizeof(a));
  CHECK(bpf(PROG_NEXT_ID, &a) == -ENOENT);  // no program can be loaded yet
  w[0] = id;
  long m2 = bpf(MAP_BY_ID, &a);
  CHECK(m2 >= 0 && m2 != m && map_id(m2) == id);
  CHECK(update(m2, 5, 55) == 0);
  u32 v = 0;
  CHECK(lookup(m, 5, &v) == 0 && v == 55);
  close(int(m2));
  close(int(m));
  w[0] = 0x7ffffffe;
  CHECK(bpf(MAP_BY_ID, &a) == -ENOENT);
  CHECK(bpf(PROG_BY_ID, &a) == -ENOENT);

  // A loaded program is found by its identifier as a map is: r0 = 0; exit.
  alignas(8) static const u8 ret0[16] = {0xb7, 0, 0, 0, 0, 0, 0, 0, 0x95, 0, 0, 0, 0, 0, 0, 0};
  zero(&a, sizeof(a));
  a.load.prog_type = 1;
  a.load.insn_cnt = 2;
  a.load.insns = ptr(ret0);
  a.load.text = ptr("GPL");
  long p = bpf(PROG_LOAD, &a);
  CHECK(p >= 0);
  zero(&a, sizeof(a));
  CHECK(bpf(PROG_NEXT_ID, &a) == 0 && w[1] != 0);
  u32 prog_id = w[1];
  zero(&a, sizeof(a));
  w[0] = prog_id;
  long p2 = bpf(PROG_BY_ID, &a);
  u32 info[2] = {0, 0}, len = 0;
  CHECK(p2 >= 0 && p2 != p && info_of(p2, info, sizeof(info), &len) == 0 && info[0] == 1 && info[1] == prog_id);
  close(int(p2));
  close(int(p));
}

// Maps are charged to the locked-memory limit.
int memlock_limit() {
  u32 lim[2] = {0, 0};
  if (zu_syscall(NR_setrlimit, 9 /* RLIMIT_MEMLOCK */, long(lim)) != 0)
    return 1;
  return map_create(ARRAY, 4, 4, 1) == -EPERM ? 0 : 2;
}

// No performance events exist: the array refuses every descriptor.
void perf_event_array() {
  long p = map_create(PERF_EVENT_ARRAY, 4, 4, 2);
  CHECK(p >= 0);
  u32 v = 0;
  CHECK(lookup(p, 0, &v) == -ENOTSUPP);
  CHECK(update(p, 0, u32(p)) == -EINVAL);
  u32 key = 0;
  CHECK(elem(MAP_DELETE, p, &key, nullptr) == -ENOENT);
  close(int(p));
  CHECK(map_create(PERF_EVENT_ARRAY, 4, 8, 2) == -EINVAL);
}

void maps_of_maps() {
  long prog_array = map_create(PROG_ARRAY, 4, 4, 2);
  CHECK(prog_array >= 0);
  CHECK(map_create(ARRAY_OF_MAPS, 4, 4, 2, 0, u32(prog_array)) == -ENOTSUPP);
  close(int(prog_array));
  long inner = map_create(ARRAY, 4, 4, 4), other = map_create(ARRAY, 4, 4, 5);
  CHECK(inner >= 0 && other >= 0);
  long outer = map_create(ARRAY_OF_MAPS, 4, 4, 2, 0, u32(inner));
  CHECK(outer >= 0);
  CHECK(map_create(ARRAY_OF_MAPS, 4, 4, 2, 0, u32(outer)) == -EINVAL);  // one level only
  CHECK(map_create(HASH_OF_MAPS, 4, 8, 2, 0, u32(inner)) == -EINVAL);
  CHECK(update(outer, 0, u32(other)) == -EINVAL);
  CHECK(update(outer, 0, u32(inner), 1) == -EINVAL);
  CHECK(update(outer, 0, u32(inner)) == 0);
  u32 v = 0;
  CHECK(lookup(outer, 0, &v) == 0 && v == map_id(inner));
  CHECK(lookup(outer, 1, &v) == -ENOENT);
  long houter = map_create(HASH_OF_MAPS, 4, 4, 2, 0, u32(inner));
  CHECK(houter >= 0);
  CHECK(update(houter, 7, u32(inner)) == 0 && lookup(houter, 7, &v) == 0 && v == map_id(inner));
  CHECK(update(houter, 8, u32(other)) == -EINVAL);
  u32 key = 0;
  CHECK(elem(MAP_DELETE, outer, &key, nullptr) == 0 && lookup(outer, 0, &v) == -ENOENT);
  // The inner map lives on in the hash of maps after its descriptor goes.
  close(int(inner));
  CHECK(lookup(houter, 7, &v) == 0 && v != 0);
  close(int(houter));
  close(int(outer));
  close(int(other));
}

void device_map() {
  long d = map_create(DEVMAP, 4, 4, 2);
  CHECK(d >= 0);
  u32 v = 0;
  CHECK(lookup(d, 0, &v) == -ENOENT);
  CHECK(update(d, 0, 1) == 0 && lookup(d, 0, &v) == 0 && v == 1);  // lo
  CHECK(update(d, 0, 0) == 0 && lookup(d, 0, &v) == -ENOENT);
  CHECK(update(d, 1, 9999) == -EINVAL);
  CHECK(update(d, 2, 1) == -E2BIG);
  u32 key = 2;
  CHECK(elem(MAP_DELETE, d, &key, nullptr) == -EINVAL);
  key = 1;
  CHECK(elem(MAP_DELETE, d, &key, nullptr) == 0);
  close(int(d));
  CHECK(map_create(DEVMAP, 4, 8, 2) == -EINVAL);
}

long pin(long fd, const char *path) {
  attr_t a;
  zero(&a, sizeof(a));
  a.obj.pathname = ptr(path);
  a.obj.bpf_fd = u32(fd);
  return bpf(OBJ_PIN, &a);
}
long get(const char *path) {
  attr_t a;
  zero(&a, sizeof(a));
  a.obj.pathname = ptr(path);
  return bpf(OBJ_GET, &a);
}

void file_system() {
  const char *root = "/sys/fs/bpf";
  CHECK(mount("bpf", root, "bpf", 0, "mode=0700") == 0);
  char text[4096];
  long fd = open("/proc/self/mounts", O_RDONLY), n = 0, r;
  while (fd >= 0 && (r = read(int(fd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  close(int(fd));
  text[n > 0 ? n : 0] = 0;
  // The mount's line shows the mode without its leading zero.
  const char *line = nullptr;
  for (const char *p = text; *p && !line; p++)
    if (strncmp(p, "/sys/fs/bpf bpf ", 16) == 0)
      line = p;
  bool shown = false;
  for (const char *p = line; p && *p && *p != '\n' && !shown; p++)
    shown = strncmp(p, ",mode=700 ", 10) == 0;
  CHECK(shown);

  long m = map_create(ARRAY, 4, 4, 2);
  CHECK(m >= 0 && update(m, 1, 77) == 0);
  CHECK(pin(m, "/sys/fs/bpf/m") == 0);
  CHECK(pin(m, "/sys/fs/bpf/m") == -EEXIST);
  CHECK(pin(m, "/sys/fs/bpf/a.b") == -EPERM);
  CHECK(pin(999, "/sys/fs/bpf/x") == -EBADF);
  long plain = open("/proc/self/mounts", O_RDONLY);
  CHECK(pin(plain, "/sys/fs/bpf/x") == -EINVAL);
  close(int(plain));
  CHECK(pin(m, "/tmp/bpfpin") == -EPERM);
  close(int(m));
  // The pin keeps the map.
  long m2 = get("/sys/fs/bpf/m");
  u32 v = 0;
  CHECK(m2 >= 0 && lookup(m2, 1, &v) == 0 && v == 77);
  CHECK(zu_syscall(NR_mkdir, long("/sys/fs/bpf/d"), 0700) == 0);
  CHECK(get("/sys/fs/bpf/d") == -EACCES);
  CHECK(zu_syscall(NR_symlink, long("m"), long("/sys/fs/bpf/l")) == 0);
  long m3 = get("/sys/fs/bpf/l");
  CHECK(m3 >= 0 && lookup(m3, 1, &v) == 0 && v == 77);
  CHECK(zu_syscall(NR_symlink, long("d"), long("/sys/fs/bpf/ld")) == 0);
  CHECK(get("/sys/fs/bpf/ld") == -EACCES);
  CHECK(get("/sys/fs/bpf/none") == -ENOENT);
  // A regular file goes to the directory's create step, which this file
  // system lacks; any other node reaches its mknod, which takes only an
  // object handed in by a pin.
  CHECK(zu_syscall(NR_mknod, long("/sys/fs/bpf/n"), 0100600, 0) == -EACCES);  // regular
  CHECK(zu_syscall(NR_mknod, long("/sys/fs/bpf/n"), 0010600, 0) == -EPERM);  // FIFO
  CHECK(get("/sys/fs/bpf/n") == -ENOENT);
  close(int(m3));
  CHECK(pin(m2, "/sys/fs/bpf/d/again") == 0);
  close(int(m2));
  CHECK(zu_syscall(NR_unlink, long("/sys/fs/bpf/d/again")) == 0);
  CHECK(zu_syscall(NR_rmdir, long("/sys/fs/bpf/d")) == 0);
  CHECK(zu_syscall(NR_unlink, long("/sys/fs/bpf/m")) == 0 && zu_syscall(NR_unlink, long("/sys/fs/bpf/l")) == 0 &&
        zu_syscall(NR_unlink, long("/sys/fs/bpf/ld")) == 0);
  CHECK(zu_syscall(NR_umount2, long(root), 0) == 0);

  // The default mode lists no option.
  CHECK(mount("bpf", root, "bpf", 0, nullptr) == 0);
  fd = open("/proc/self/mounts", O_RDONLY);
  n = 0;
  while (fd >= 0 && (r = read(int(fd), text + n, sizeof(text) - 1 - size_t(n))) > 0)
    n += r;
  close(int(fd));
  text[n > 0 ? n : 0] = 0;
  line = nullptr;
  for (const char *p = text; *p && !line; p++)
    if (strncmp(p, "/sys/fs/bpf bpf ", 16) == 0)
      line = p;
  CHECK(line != nullptr);
  shown = false;
  for (const char *p = line; p && *p && *p != '\n' && !shown; p++)
    shown = strncmp(p, "mode=", 5) == 0;
  CHECK(!shown);
  CHECK(zu_syscall(NR_umount2, long(root), 0) == 0);
}

// ---- Program loads through the verifier ----------------------------------------------

constexpr u64 raw_insn(u8 code, u8 dst, u8 src, short off, int imm) {
  // Big-endian: code, then dst in the high nibble and src in the low one.
  return u64(code) << 56 | u64(u8(dst << 4 | src)) << 48 | u64(u16(off)) << 32 | u64(u32(imm));
}
constexpr u64 mov_k(u8 dst, int imm) { return raw_insn(0xb7, dst, 0, 0, imm); }
constexpr u64 mov_x(u8 dst, u8 src) { return raw_insn(0xbf, dst, src, 0, 0); }
constexpr u64 exit_insn() { return raw_insn(0x95, 0, 0, 0, 0); }

struct load_case {
  const char *what;
  u64 insns[8];
  u32 len;
  long root_ret, user_ret;
  const char *root_line, *user_line;  // the log's last line
};

char load_log[4096];

// The last line of load_log, without its line end.
const char *last_line(char *out, size_t size) {
  size_t n = strlen(load_log);
  if (n && load_log[n - 1] == '\n')
    n--;
  size_t start = n;
  while (start && load_log[start - 1] != '\n')
    start--;
  size_t len = n - start < size - 1 ? n - start : size - 1;
  for (size_t i = 0; i < len; i++)
    out[i] = load_log[start + i];
  out[len] = 0;
  return out;
}

constexpr load_case load_cases[] = {
    {"return 0", {mov_k(0, 0), exit_insn()}, 2, 3, 3, "processed 2 insns, stack depth 0",
     "processed 2 insns, stack depth 0"},
    {"return the context", {mov_x(0, 1), exit_insn()}, 2, 3, -EACCES, "processed 2 insns, stack depth 0",
     "R0 leaks addr as return value"},
    {"spill and fill", {raw_insn(0x7b, 10, 1, -8, 0), raw_insn(0x79, 0, 10, -8, 0), raw_insn(0x57, 0, 0, 0, 0), exit_insn()},
     4, 3, -EACCES, "processed 4 insns, stack depth 8", "R0 bitwise operator &= on pointer prohibited"},
    {"unwritten stack", {raw_insn(0x79, 0, 10, -8, 0), exit_insn()}, 2, -EACCES, -EACCES,
     "invalid read from stack off -8+0 size 8", "invalid read from stack off -8+0 size 8"},
    {"loop", {mov_k(0, 0), raw_insn(0x05, 0, 0, -2, 0), exit_insn()}, 3, -EINVAL, -EINVAL, "back-edge from insn 1 to 0",
     "back-edge from insn 1 to 0"},
    {"unknown helper", {raw_insn(0x85, 0, 0, 0, 54), mov_k(0, 0), exit_insn()}, 3, -EINVAL, -EINVAL,
     "invalid func unknown#54", "invalid func unknown#54"},
    {"packet load with R6 the context", {mov_x(6, 1), raw_insn(0x30, 0, 0, 0, 0), exit_insn()}, 3, 3, 3,
     "processed 3 insns, stack depth 0", "processed 3 insns, stack depth 0"},
};

// Loads insns as a socket filter with a log of level 1 in load_log.
long load_filter(const u64 *insns, u32 len) {
  attr_t a;
  zero(&a, sizeof(a));
  zero(load_log, sizeof(load_log));
  a.load.prog_type = 1;
  a.load.insns = ptr(insns);
  a.load.insn_cnt = len;
  a.load.text = ptr("GPL");
  a.load.log_level = 1;
  a.load.log_size = sizeof(load_log);
  a.load.log_buf = ptr(load_log);
  return bpf(PROG_LOAD, &a);
}

// Loads each case as a socket filter: 0 when every result and last log line
// matches (an accepted program's descriptor is closed again).
int run_loads(bool root) {
  int bad = 0;
  for (const load_case &c : load_cases) {
    long ret = load_filter(c.insns, c.len);
    long want = root ? c.root_ret : c.user_ret;
    char line[160];
    last_line(line, sizeof(line));
    bool ok = (want >= 0 ? ret >= 0 : ret == want) && strcmp(line, root ? c.root_line : c.user_line) == 0;
    if (!ok) {
      printf("bpf_calls: %s load \"%s\": %ld, \"%s\"\n", root ? "root" : "user", c.what, ret, line);
      bad++;
    }
    if (ret >= 0)
      close(int(ret));
  }
  return bad;
}

// Programs that turn a pointer into a number, run by root and by user
// 65534. Each starts with the context in R9 and a looked-up map value in
// R6 (R0 null-tested), so a body can reach three kinds of pointer (R6, the
// frame pointer R10 and R9) and a map to store into; a body's loads are
// what a forged pointer would let through.
struct filter_prog {
  u64 insns[24];
  u32 len = 0;
  void add(u64 insn) { insns[len++] = insn; }
};

constexpr u8 R_MAP_VALUE = 6, R_CTX = 9, R_FP = 10;
constexpr u8 pointer_regs[] = {R_MAP_VALUE, R_FP, R_CTX};
constexpr bool both[] = {true, false};

filter_prog with_map_value(long map_fd) {
  filter_prog p;
  p.add(mov_x(R_CTX, 1));
  p.add(raw_insn(0x62, 10, 0, -4, 0));  // *(u32 *)(fp - 4) = 0: the key
  p.add(mov_x(2, 10));
  p.add(raw_insn(0x07, 2, 0, 0, -4));
  p.add(raw_insn(0x18, 1, 1, 0, int(map_fd)));  // the map
  p.add(0);
  p.add(raw_insn(0x85, 0, 0, 0, 1));  // lookup
  return p;
}

// The body runs when the lookup found the value; the program returns 0.
long load_with_map_value(long map_fd, const u64 *body, u32 n) {
  filter_prog p = with_map_value(map_fd);
  p.add(raw_insn(0x15, 0, 0, short(n + 1), 0));  // if r0 == 0 skip the body
  p.add(mov_x(R_MAP_VALUE, 0));
  for (u32 i = 0; i < n; i++)
    p.add(body[i]);
  p.add(mov_k(0, 0));
  p.add(exit_insn());
  return load_filter(p.insns, p.len);
}

// One load judged by its result and the log's last line.
int judge(const char *what, long ret, long want, const char *want_line) {
  char line[160];
  last_line(line, sizeof(line));
  if ((want >= 0 ? ret >= 0 : ret == want) && strcmp(line, want_line) == 0) {
    if (ret >= 0)
      close(int(ret));
    return 0;
  }
  printf("bpf_calls: %s: %ld, \"%s\" (want %ld, \"%s\")\n", what, ret, line, want, want_line);
  if (ret >= 0)
    close(int(ret));
  return 1;
}

int pointer_loads(bool root) {
  long map = map_create(ARRAY, 4, 8, 1);
  if (map < 0) {
    printf("bpf_calls: %s map: %ld\n", root ? "root" : "user", map);
    return 1;
  }
  int bad = 0;
  char what[96];
  const char *who = root ? "root" : "user";

  // A pointer spilled to fp-16, 0 added to the slot, the slot read back and
  // stored into the map value: the address must never come out.
  for (u8 p : pointer_regs) {
    const u64 leak[] = {raw_insn(0x7b, 10, p, -16, 0), mov_k(8, 0), raw_insn(0xdb, 10, 8, -16, 0),
                        raw_insn(0x79, 1, 10, -16, 0), raw_insn(0x7b, R_MAP_VALUE, 1, 0, 0)};
    snprintf(what, sizeof(what), "%s add into spilled R%d", who, p);
    bad += judge(what, load_with_map_value(map, leak, 5), -EACCES,
                 root ? "invalid read from stack off -16+0 size 8" : "attempt to corrupt spilled pointer on stack");
  }

  // A number ANDed with the map value, after a copy of the value and with
  // none, loaded and stored through at 4096 and 4104.
  const u64 forge_copy[] = {mov_x(7, R_MAP_VALUE), mov_k(7, 0), raw_insn(0x5f, 7, R_MAP_VALUE, 0, 0),
                            raw_insn(0x79, 1, 7, 4096, 0), raw_insn(0x7b, 7, 1, 4104, 0)};
  const u64 forge_bare[] = {mov_k(7, 0), raw_insn(0x5f, 7, R_MAP_VALUE, 0, 0), raw_insn(0x79, 1, 7, 4096, 0),
                            raw_insn(0x7b, 7, 1, 4104, 0)};
  const char *forge_line = root ? "R7 invalid mem access 'inv'" : "R7 bitwise operator &= on pointer prohibited";
  snprintf(what, sizeof(what), "%s AND after a copy", who);
  bad += judge(what, load_with_map_value(map, forge_copy, 5), -EACCES, forge_line);
  snprintf(what, sizeof(what), "%s AND of a plain number", who);
  bad += judge(what, load_with_map_value(map, forge_bare, 4), -EACCES, forge_line);

  // A 32-bit move of a copied pointer onto itself: root gets a number, a
  // user the refusal, so the low half (the whole address here) never
  // reaches the map.
  for (u8 p : pointer_regs) {
    const u64 body[] = {mov_x(7, p), raw_insn(0xbc, 7, 7, 0, 0), raw_insn(0x71, 1, 7, 0, 0),
                        raw_insn(0x63, R_MAP_VALUE, 7, 0, 0)};
    snprintf(what, sizeof(what), "%s w7 = w7 of R%d", who, p);
    bad += judge(what, load_with_map_value(map, body, 4), -EACCES,
                 root ? "R7 invalid mem access 'inv'" : "R7 partial copy of pointer");
  }

  // Every other refused operation with each pointer on either side, in
  // both widths: root gets a number (a load through it is refused), a user
  // the refusal.
  struct op {
    u8 code;
    const char *name;
  };
  constexpr op ops[] = {{0x40, "|="}, {0xa0, "^="}, {0x50, "&="}, {0x60, "<<="}, {0x70, ">>="}, {0xc0, "s>>="},
                        {0x10, "-="}};
  for (u8 p : pointer_regs) {
    for (const op &o : ops) {
      for (bool wide : both) {
        for (bool ptr_dst : both) {
          if (!wide && o.code == 0xc0)
            continue;  // no 32-bit arithmetic shift at all
          if (wide && ptr_dst && o.code == 0x10)
            continue;  // pointer minus number is allowed arithmetic
          u8 code = u8((wide ? 0x0f : 0x0c) | o.code);
          const u64 body[] = {ptr_dst ? mov_x(7, p) : mov_k(7, 1), mov_k(8, 1),
                              ptr_dst ? raw_insn(code, 7, 8, 0, 0) : raw_insn(code, 7, p, 0, 0),
                              raw_insn(0x71, 1, 7, 0, 0)};
          char want[96];
          if (root)
            snprintf(want, sizeof(want), "R7 invalid mem access 'inv'");
          else if (!wide)
            snprintf(want, sizeof(want), "R7 32-bit pointer arithmetic prohibited");
          else if (o.code == 0x10)
            snprintf(want, sizeof(want), "R7 tried to subtract pointer from scalar");
          else if (o.code == 0x40 || o.code == 0xa0 || o.code == 0x50)
            snprintf(want, sizeof(want), "R7 bitwise operator %s on pointer prohibited", o.name);
          else
            snprintf(want, sizeof(want), "R7 pointer arithmetic with %s operator prohibited", o.name);
          snprintf(what, sizeof(what), "%s %s %s R%d (%d-bit)", who, ptr_dst ? "R7 = pointer," : "number", o.name, p,
                   wide ? 64 : 32);
          bad += judge(what, load_with_map_value(map, body, 4), -EACCES, want);
        }
      }
    }
  }
  close(int(map));
  return bad;
}

// Two copies of one found lookup in R9 and R8; on one side of a branch R8
// becomes a lookup of a missing key (NULL when run). The sides meet at a
// null test of R9 alone, so R8 is still unproven there: reading it at 4104
// and storing the word into R9's value must be refused on both sides, the
// one walked second included.
int pruned_null_loads(bool root) {
  long map = map_create(ARRAY, 4, 0x1010, 1);
  if (map < 0) {
    printf("bpf_calls: %s 0x1010-byte map: %ld\n", root ? "root" : "user", map);
    return 1;
  }
  const u64 insns[] = {
      mov_x(6, 1),
      raw_insn(0x62, 10, 0, -4, 0),  // key 0: found
      mov_x(2, 10),
      raw_insn(0x07, 2, 0, 0, -4),
      raw_insn(0x18, 1, 1, 0, int(map)),
      0,
      raw_insn(0x85, 0, 0, 0, 1),
      mov_x(9, 0),
      mov_x(8, 0),
      raw_insn(0x61, 1, 6, 0, 0),   // r1 = the packet's length
      raw_insn(0x25, 1, 0, 1, 5),   // if r1 > 5 replace R8
      raw_insn(0x05, 0, 0, 7, 0),   // else go to the test
      raw_insn(0x62, 10, 0, -4, 1),  // key 1: missing
      mov_x(2, 10),
      raw_insn(0x07, 2, 0, 0, -4),
      raw_insn(0x18, 1, 1, 0, int(map)),
      0,
      raw_insn(0x85, 0, 0, 0, 1),
      mov_x(8, 0),
      raw_insn(0x15, 9, 0, 2, 0),       // if r9 == 0 goto out
      raw_insn(0x79, 0, 8, 4104, 0),    // r0 = *(u64 *)(r8 + 4104)
      raw_insn(0x7b, 9, 0, 0, 0),       // *(u64 *)(r9 + 0) = r0
      mov_k(0, 0),
      exit_insn(),
  };
  int bad = judge(root ? "root null test of one copy" : "user null test of one copy",
                  load_filter(insns, sizeof(insns) / sizeof(insns[0])), -EACCES,
                  "R8 invalid mem access 'map_value_or_null'");
  close(int(map));
  return bad;
}

int unprivileged_loads() {
  return drop_privilege() ? run_loads(false) + pointer_loads(false) + pruned_null_loads(false) : 100;
}

void verified_loads() {
  CHECK(run_loads(true) == 0);
  CHECK(pointer_loads(true) == 0);
  CHECK(pruned_null_loads(true) == 0);
  CHECK(in_child(unprivileged_loads) == 0);
}

}  // namespace

int main(int, char **, char **) {
  attribute_sizes();
  create_checks();
  hash_and_array();
  CHECK(in_child(unprivileged) == 0);
  identifiers();
  CHECK(in_child(memlock_limit) == 0);
  perf_event_array();
  maps_of_maps();
  device_map();
  file_system();
  verified_loads();
  return failures ? 1 : 0;
}
