// The network core's settings in /proc/sys/net/core from user mode: the
// device weight, the BPF compiler switches (the range of "bpf_jit_enable",
// its debugging warning, "bpf_jit_limit" kept from readers without the
// administration capability),
// the range of "max_skb_frags", "message_cost" in seconds, the RSS key's
// text and the namespace's "somaxconn".
#include <zu.h>

using namespace zu;

namespace {

constexpr unsigned CAP_SYS_ADMIN = 21;
constexpr int O_NONBLOCK = 0x80;

int failures;

#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      printf("net_core_sysctl: FAILED: line %d: %s\n", __LINE__, #cond);   \
      failures++;                                                          \
    }                                                                      \
  } while (0)

char path_buf[96];
const char *path_of(const char *name) {
  snprintf(path_buf, sizeof(path_buf), "/proc/sys/net/core/%s", name);
  return path_buf;
}

// The setting's text (without the newline), or minus the error.
long get(const char *name, char *buf, size_t size) {
  long fd = open(path_of(name), O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  if (n < 0)
    return n;
  if (n > 0 && buf[n - 1] == '\n')
    n--;
  buf[n] = 0;
  return n;
}

// Writes text; 0 or minus the error.
long set(const char *name, const char *text) {
  long fd = open(path_of(name), O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n < 0 ? n : 0;
}

bool is(const char *name, const char *want) {
  char buf[256];
  if (get(name, buf, sizeof(buf)) < 0)
    return false;
  if (strcmp(buf, want)) {
    printf("net_core_sysctl: %s reads \"%s\", not \"%s\"\n", name, buf, want);
    return false;
  }
  return true;
}

bool contains(const char *hay, size_t len, const char *needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= len; i++)
    if (!strncmp(hay + i, needle, n))
      return true;
  return false;
}

// Whether the kernel log holds text.
bool log_has(const char *text) {
  static char rec[1024];
  long fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
  bool found = false;
  for (long n; fd >= 0 && !found && (n = read(int(fd), rec, sizeof(rec))) > 0;)
    found = contains(rec, size_t(n), text);
  close(int(fd));
  return found;
}

// As root without the administration capability, in a child: the exit
// status counts failures.
int unprivileged() {
  long pid = fork();
  if (pid == 0) {
    struct {
      u32 version;
      int pid;
    } header = {0x20080522, 0};
    struct {
      u32 effective, permitted, inheritable;
    } data[2];
    char buf[64];
    failures = 0;
    CHECK(zu_syscall(NR_capget, long(&header), long(data)) == 0);
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    data[0].permitted &= ~(1u << CAP_SYS_ADMIN);
    CHECK(zu_syscall(NR_capset, long(&header), long(data)) == 0);
    CHECK(get("bpf_jit_limit", buf, sizeof(buf)) == -EPERM);
    CHECK(get("bpf_jit_enable", buf, sizeof(buf)) > 0);
    CHECK(set("bpf_jit_enable", "1") == -EPERM);
    zu_syscall(NR_exit_group, failures);
  }
  int status = 0;
  if (pid < 0 || wait4(pid, &status, 0) != pid || !exited(status))
    return 1;
  return exit_code(status);
}

}  // namespace

int main(int, char **, char **) {
  // A zero weight zeroes the derived receive and transmit weights; the
  // biases stay.
  CHECK(is("dev_weight", "64"));
  CHECK(set("dev_weight", "0") == 0);
  CHECK(is("dev_weight", "0"));
  CHECK(is("dev_weight_rx_bias", "1"));
  CHECK(set("dev_weight", "64") == 0);

  CHECK(is("bpf_jit_enable", "0"));
  CHECK(set("bpf_jit_enable", "3") == -EINVAL);
  CHECK(is("bpf_jit_enable", "0"));
  CHECK(set("bpf_jit_enable", "2") == 0);
  CHECK(is("bpf_jit_enable", "2"));
  CHECK(log_has("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!"));
  CHECK(set("bpf_jit_enable", "0") == 0);

  // The administrator reads the limit; others may not even open it.
  char buf[200];
  CHECK(get("bpf_jit_limit", buf, sizeof(buf)) > 0);
  CHECK(set("bpf_jit_limit", "0") == -EINVAL);
  failures += unprivileged();

  CHECK(set("max_skb_frags", "0") == -EINVAL);
  CHECK(set("max_skb_frags", "18") == -EINVAL);
  CHECK(is("max_skb_frags", "17"));
  CHECK(set("max_skb_frags", "1") == 0);
  CHECK(set("max_skb_frags", "17") == 0);

  CHECK(is("message_cost", "5"));
  CHECK(is("message_burst", "10"));
  CHECK(is("somaxconn", "128"));
  CHECK(is("netdev_max_backlog", "1000"));
  CHECK(is("netdev_budget_usecs", "20000"));
  CHECK(set("netdev_rss_key", "00") == -13);  // read only
  long n = get("netdev_rss_key", buf, sizeof(buf));
  CHECK(n == 52 * 3 - 1);
  bool pairs = n == 155;
  for (long i = 0; pairs && i < n; i++)
    pairs = i % 3 == 2 ? buf[i] == ':' : buf[i] == '0';
  CHECK(pairs);
  if (!failures)
    printf("net_core_sysctl: ok\n");
  return failures ? 1 : 0;
}
