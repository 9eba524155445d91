// Wireless ioctls from user mode. Always: an unknown device, a device
// without wireless handlers, sets and restricted gets without the network
// administration capability, and the /proc/net/wireless header. Named a
// test wireless device (as the kernel's wext_ioctls self-test does): the
// network name's terminating zero both ways, its change event on the
// route netlink link group, private descriptions, and spy threshold events.
#include <znl.h>

using namespace znl;

namespace {

int failures;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      printf("wireless_ext: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                       \
    }                                                                   \
  } while (0)

constexpr u16 IFLA_WIRELESS = 11;

struct wreq {
  char name[16];
  union {
    struct {
      u32 pointer;
      u16 length, flags;
    } data;
    int value;
    u8 raw[16];
  } u;
};

long ctl;

long wioctl(const char *dev, unsigned cmd, wreq *r) {
  for (int i = 0; i < 16; i++)
    r->name[i] = 0;
  for (int i = 0; dev[i] && i < 15; i++)
    r->name[i] = dev[i];
  return zu_syscall(NR_ioctl, ctl, long(cmd), long(r));
}

long point(const char *dev, unsigned cmd, void *buf, u16 length, wreq *r) {
  *r = {};
  r->u.data.pointer = u32(reinterpret_cast<unsigned long>(buf));
  r->u.data.length = length;
  return wioctl(dev, cmd, r);
}

long read_text(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  if (n >= 0)
    buf[n] = 0;
  return n;
}

const char *find_text(const char *text, const char *needle) {
  size_t n = strlen(needle);
  for (; *text; text++)
    if (!strncmp(text, needle, n))
      return text;
  return nullptr;
}

void common_checks() {
  wreq r = {};
  CHECK(wioctl("nosuch0", WE_GET_NAME, &r) == -ENODEV);
  CHECK(wioctl("lo", WE_GET_NAME, &r) == -EOPNOTSUPP);
  char text[1024];
  long got = read_text("/proc/net/wireless", text, sizeof(text));
  if (got <= 0)
    printf("wireless_ext: /proc/net/wireless: %ld\n", got);
  CHECK(got > 0);
  CHECK(!strncmp(text, "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                       " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n", 160));

  // Without the network administration capability: sets and the
  // restricted gets are refused, other gets are not.
  long pid = fork();
  if (pid == 0) {
    struct {
      u32 version;
      int pid;
    } header = {0x20080522, 0};
    struct {
      u32 effective, permitted, inheritable;
    } caps[2] = {};
    bool ok = zu_syscall(NR_capget, long(&header), long(caps)) == 0;
    caps[0].effective &= ~(1u << 12);
    ok = ok && zu_syscall(NR_capset, long(&header), long(caps)) == 0;
    wreq q = {};
    char buf[64];
    ok = ok && wioctl("lo", WE_SET_ESSID, &q) == -EPERM && point("lo", WE_GET_ENCODE, buf, 64, &q) == -EPERM &&
         point("lo", WE_GET_ENCODEEXT, buf, 64, &q) == -EPERM && wioctl("lo", WE_GET_NAME, &q) == -EOPNOTSUPP;
    exit(ok ? 0 : 1);
  }
  int status = 0;
  CHECK(pid > 0 && wait4(pid, &status, 0) == pid && exited(status) && exit_code(status) == 0);
}

alignas(4) u8 rbuf[8192];

// The next wireless event on the link group: its command, with the event
// (header and payload) copied to ev; 0 when none comes.
u16 next_event(long fd, u8 *ev, size_t size) {
  for (int tries = 0; tries < 64; tries++) {
    long n = recv(fd, rbuf, sizeof(rbuf));
    if (n <= 0)
      return 0;
    for (long off = 0; off + 16 <= n;) {
      auto *h = reinterpret_cast<const nlmsghdr *>(rbuf + off);
      if (h->nlmsg_len < 16 || off + long(h->nlmsg_len) > n)
        break;
      const nlattr *a = h->nlmsg_type == RTM_NEWLINK ? link_attr(h, IFLA_WIRELESS) : nullptr;
      if (a) {
        size_t len = a->nla_len - 4u;
        if (len > size)
          len = size;
        auto *src = static_cast<const u8 *>(attr_data(a));
        for (size_t i = 0; i < len; i++)
          ev[i] = src[i];
        u16 cmd;
        __builtin_memcpy(&cmd, ev + 2, 2);
        return cmd;
      }
      off += align4(h->nlmsg_len);
    }
  }
  return 0;
}

void set_name(const char *dev, const char *name, u16 length) {
  wreq r;
  CHECK(point(dev, WE_SET_ESSID, const_cast<char *>(name), length, &r) == 0);
}

void device_checks(const char *dev) {
  long events = socket(NETLINK_ROUTE);
  CHECK(events >= 0 && bind(events, 0, 1) == 0);
  // A missing event fails the check instead of waiting for ever.
  struct {
    long sec, usec;
  } timeout = {5, 0};
  CHECK(zu_syscall(NR_setsockopt, events, SOL_SOCKET, 0x1006, long(&timeout), sizeof(timeout)) == 0);

  // "abc" with its zero reaches the driver as 3 characters; a 33-token get
  // counts the zero again.
  set_name(dev, "abc", 4);
  char name[40] = {};
  wreq r;
  CHECK(point(dev, WE_GET_ESSID, name, 32, &r) == 0);
  CHECK(r.u.data.length == 3 && !strcmp(name, "abc"));
  CHECK(point(dev, WE_GET_ESSID, name, 33, &r) == 0);
  CHECK(r.u.data.length == 4);
  CHECK(point(dev, WE_GET_ESSID, nullptr, 32, &r) == -EFAULT);
  char longname[40] = "0123456789012345678901234567890123";
  CHECK(point(dev, WE_SET_ESSID, longname, 34, &r) == -EFAULT);  // more than 32 characters
  u8 ev[64];
  CHECK(next_event(events, ev, sizeof(ev)) == WE_SET_ESSID);
  u16 len;
  __builtin_memcpy(&len, ev, 2);
  CHECK(len == 12 && !strncmp(reinterpret_cast<char *>(ev) + 8, "abc", 3));

  // Private descriptions: too small a buffer leaves the request as it was.
  u8 descr[24 * 16];
  CHECK(point(dev, WE_GET_PRIV, descr, 1, &r) == -E2BIG);
  CHECK(r.u.data.length == 1);
  CHECK(point(dev, WE_GET_PRIV, descr, 16, &r) == 0);
  CHECK(r.u.data.length == 2 && !strcmp(reinterpret_cast<char *>(descr) + 8, "feed"));

  // Spy on one station with thresholds 60 and 70: one event at level 50,
  // none at 55, one at 71. A name event marks the end.
  u8 addr[16] = {0, 1, 0x02, 0, 0, 0, 0, 0x77};
  CHECK(point(dev, WE_SET_SPY, addr, 1, &r) == 0);
  u8 thr[28] = {0, 1, 0x02, 0, 0, 0, 0, 0x77};
  thr[21] = 60;  // low level
  thr[25] = 70;  // high level
  CHECK(point(dev, WE_SET_THRSPY, thr, 1, &r) == 0);
  u8 got[28] = {};
  CHECK(point(dev, WE_GET_THRSPY, got, 1, &r) == 0);
  CHECK(got[21] == 60 && got[25] == 70);
  const int levels[] = {50, 55, 71};
  for (int level : levels) {
    r = {};
    r.u.value = level;
    CHECK(wioctl(dev, WE_PRIV_FIRST, &r) == 0);
  }
  set_name(dev, "end", 3);
  int thr_events = 0, seen[2] = {};
  for (u16 cmd; (cmd = next_event(events, ev, sizeof(ev))) && cmd != WE_SET_ESSID;)
    if (cmd == WE_GET_THRSPY && thr_events < 2)
      seen[thr_events++] = ev[8 + 17];  // the frame's level in the threshold record
  CHECK(thr_events == 2 && seen[0] == 50 && seen[1] == 71);
  u8 spy[16 * 8 + 4 * 8] = {};
  CHECK(point(dev, WE_GET_SPY, spy, 8, &r) == 0);
  CHECK(r.u.data.length == 1 && spy[1] == 1 && spy[7] == 0x77 && spy[16 + 1] == 71);

  // A device with handlers and no statistics: all zero.
  char text[1024];
  CHECK(read_text("/proc/net/wireless", text, sizeof(text)) > 0);
  CHECK(find_text(text, "  wlt0: 0000    0     0     0        0      0      0      0      0        0\n"));
  close(int(events));
}

}  // namespace

int main(int argc, char **argv, char **) {
  // Started by the self-test without descriptors: report on the console.
  if (argc > 1) {
    long c = open("/dev/console", O_WRONLY);
    if (c >= 0 && c != 1)
      dup2(int(c), 1);
    // Before the runner's start-up: /proc is not mounted yet.
    if (open("/proc/self", O_RDONLY | O_DIRECTORY) < 0)
      CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
  }
  ctl = socket(NETLINK_ROUTE);
  CHECK(ctl >= 0);
  common_checks();
  if (argc > 1)
    device_checks(argv[1]);
  if (failures)
    return 1;
  printf("wireless_ext: ok\n");
  return 0;
}
