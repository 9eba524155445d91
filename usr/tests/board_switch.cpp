// /bin/switch on the qvfen-c board: the list of its two switches, values
// and their errors on the AR8327, a VLAN port list read back, the CPU
// port's link, a set refused for a user without the network-admin right,
// and the switch's LEDs: "enable_hw_mode" on those in hardware mode only.
#include <zu.h>

using namespace zu;

namespace {

int failures;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      printf("board_switch: FAILED: %s (line %d)\n", #cond, __LINE__); \
      failures++;                                                     \
    }                                                                 \
  } while (0)

char out[8192];  // what the last run printed, standard output then error
int status;      // its exit status, or -1

// Runs /bin/switch with these arguments, as user 65534 when unprivileged.
void run(bool unprivileged, const char *a1, const char *a2 = nullptr, const char *a3 = nullptr,
         const char *a4 = nullptr, const char *a5 = nullptr, const char *a6 = nullptr, const char *a7 = nullptr) {
  int fds[2];
  out[0] = 0;
  status = -1;
  if (zu_syscall(NR_pipe2, long(fds), 0) < 0)
    return;
  long pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    if (unprivileged && (zu_syscall(NR_setresgid, 65534, 65534, 65534) || zu_syscall(NR_setresuid, 65534, 65534, 65534)))
      exit(100);
    char *argv[] = {const_cast<char *>("switch"), const_cast<char *>(a1), const_cast<char *>(a2),
                    const_cast<char *>(a3), const_cast<char *>(a4), const_cast<char *>(a5),
                    const_cast<char *>(a6), const_cast<char *>(a7), nullptr};
    char *envp[] = {nullptr};
    execve("/bin/switch", argv, envp);
    exit(127);
  }
  close(fds[1]);
  long len = 0, n;
  while ((n = read(fds[0], out + len, sizeof(out) - 1 - size_t(len))) > 0)
    len += n;
  out[len] = 0;
  close(fds[0]);
  int st = 0;
  if (pid > 0 && wait4(pid, &st, 0) == pid && exited(st))
    status = exit_code(st);
}

// A sysfs file's text (at most 63 bytes), or "" with *err set.
const char *slurp(const char *path, long *err) {
  static char buf[64];
  buf[0] = 0;
  long fd = open(path, O_RDONLY);
  *err = fd < 0 ? fd : 0;
  if (fd < 0)
    return buf;
  long n = read(int(fd), buf, sizeof(buf) - 1);
  buf[n > 0 ? n : 0] = 0;
  close(int(fd));
  return buf;
}

long put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long r = write(int(fd), text, strlen(text));
  close(int(fd));
  return r;
}

bool has(const char *text, const char *part) {
  size_t n = strlen(part);
  for (; *text; text++)
    if (!strncmp(text, part, n))
      return true;
  return false;
}

}  // namespace

int main(int, char **, char **) {
  run(false, "list");
  CHECK(status == 0);
  CHECK(has(out, "switch0: Atheros AR8327 (alias ag71xx-mdio.0, 7 ports, 4096 VLANs, CPU port 0)\n"));
  CHECK(has(out, ": AR934X built-in switch (alias eth1, "));

  run(false, "dev", "switch0", "get", "enable_vlan");
  CHECK(status == 0 && !strcmp(out, "0\n"));
  run(false, "dev", "switch0", "set", "arl_age_time", "3");
  CHECK(status == 1 && has(out, "switch: arl_age_time: Invalid argument (error 22)"));
  run(false, "dev", "ag71xx-mdio.0", "set", "arl_age_time", "300");
  CHECK(status == 0 && !strcmp(out, ""));
  run(false, "dev", "switch0", "get", "arl_age_time");
  CHECK(status == 0 && !strcmp(out, "300\n"));
  run(false, "dev", "switch0", "get", "no_such_attribute");
  CHECK(status == 1 && has(out, "Invalid argument"));
  run(false, "dev", "switch9", "get", "enable_vlan");
  CHECK(status == 1 && has(out, "switch: switch9: No such device"));
  run(false, "dev", "switch0", "port", "3", "get", "mib");
  CHECK(status == 1 && has(out, "Operation not supported"));
  run(false, "dev", "switch0", "port", "2", "set", "vlan_prio", "8");
  CHECK(status == 1 && has(out, "Invalid argument"));

  // A port list in and out; an untagged port takes the VLAN as its primary one.
  run(false, "dev", "switch0", "vlan", "1", "set", "ports", "0 1 2t");
  CHECK(status == 0);
  run(false, "dev", "switch0", "vlan", "1", "get", "ports");
  CHECK(status == 0 && !strcmp(out, "0 1 2t\n"));
  run(false, "dev", "switch0", "port", "1", "get", "pvid");
  CHECK(status == 0 && !strcmp(out, "1\n"));
  run(false, "dev", "switch0", "set", "apply");
  CHECK(status == 0);
  run(false, "dev", "switch0", "port", "0", "get", "link");
  CHECK(status == 0 && has(out, "link:up speed:1000 full-duplex"));

  // Reading needs no right; changing does.
  run(true, "dev", "switch0", "get", "enable_vlan");
  CHECK(status == 0 && !strcmp(out, "0\n"));
  run(true, "dev", "switch0", "set", "enable_vlan", "1");
  CHECK(status == 1 && has(out, "switch: enable_vlan: Operation not permitted (error 1)"));
  run(false, "dev", "switch0", "get", "enable_vlan");
  CHECK(status == 0 && !strcmp(out, "0\n"));

  constexpr const char *HW = "/sys/class/leds/qv:green:eth1/enable_hw_mode";
  long err;
  CHECK(!strcmp(slurp(HW, &err), "1\n") && err == 0);
  CHECK(put(HW, "0\n") == 2);
  CHECK(!strcmp(slurp(HW, &err), "0\n"));
  CHECK(put(HW, "x") == -22);
  CHECK(put(HW, "1") == 1);
  CHECK(!strcmp(slurp(HW, &err), "1\n"));
  slurp("/sys/class/leds/qv:green:eth6/enable_hw_mode", &err);
  CHECK(err == -ENOENT);
  CHECK(put("/sys/class/leds/qv:green:eth6/brightness", "255") == 3);

  run(false, "dev", "switch0", "set");
  CHECK(status == 2 && has(out, "usage: switch list"));
  if (failures)
    printf("board_switch: last output: %s\n", out);
  return failures ? 1 : 0;
}
