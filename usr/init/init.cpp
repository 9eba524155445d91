// The default first program: mounts the pseudo file systems, then reads
// commands from the console and runs the few it has built in, so that a
// person can look around a booted board.
#include <zu.h>

using namespace zu;

namespace {

constexpr int max_args = 16;

void mount_or_warn(const char *type, const char *dir) {
  long r = mount(type, dir, type, 0, nullptr);
  if (r < 0)
    eprintf("init: mounting %s on %s failed: error %ld\n", type, dir, -r);
}

int cmd_ls(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  long fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    eprintf("ls: %s: error %ld\n", dir, -fd);
    return 1;
  }
  alignas(8) char buf[1024];
  long n;
  while ((n = getdents64(int(fd), buf, sizeof(buf))) > 0) {
    for (long off = 0; off < n;) {
      auto *d = reinterpret_cast<dirent64 *>(buf + off);
      if (d->d_name[0] != '.')
        printf("%s%s\n", d->d_name, d->d_type == DT_DIR ? "/" : d->d_type == DT_LNK ? "@" : "");
      off += d->d_reclen;
    }
  }
  close(int(fd));
  if (n < 0) {
    eprintf("ls: %s: error %ld\n", dir, -n);
    return 1;
  }
  return 0;
}

int cat_one(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0) {
    eprintf("cat: %s: error %ld\n", path, -fd);
    return 1;
  }
  char buf[512];
  long n;
  while ((n = read(int(fd), buf, sizeof(buf))) > 0)
    write(1, buf, n);
  close(int(fd));
  if (n < 0) {
    eprintf("cat: %s: error %ld\n", path, -n);
    return 1;
  }
  return 0;
}

int cmd_cat(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; i++)
    status |= cat_one(argv[i]);
  return status;
}

int cmd_echo(int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    printf(i + 1 < argc ? "%s " : "%s", argv[i]);
  printf("\n");
  return 0;
}

// mount: the mount table; mount -t TYPE SOURCE DIR: one more mount.
int cmd_mount(int argc, char **argv) {
  if (argc == 1)
    return cat_one("/proc/mounts");
  if (argc != 5 || strcmp(argv[1], "-t")) {
    eprintf("usage: mount [-t TYPE SOURCE DIR]\n");
    return 1;
  }
  long r = mount(argv[3], argv[4], argv[2], 0, nullptr);
  if (r < 0) {
    eprintf("mount: error %ld\n", -r);
    return 1;
  }
  return 0;
}

int cmd_reboot(int, char **) {
  long r = reboot(REBOOT_RESTART);
  eprintf("reboot: error %ld\n", -r);
  return 1;
}

int cmd_poweroff(int, char **) {
  long r = reboot(REBOOT_POWER_OFF);
  eprintf("poweroff: error %ld\n", -r);
  return 1;
}

int cmd_help(int, char **);

struct command {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *usage;
};

const command commands[] = {
    {"ls", cmd_ls, "ls [DIR]"},
    {"cat", cmd_cat, "cat FILE..."},
    {"echo", cmd_echo, "echo [WORD...]"},
    {"mount", cmd_mount, "mount [-t TYPE SOURCE DIR]"},
    {"reboot", cmd_reboot, "reboot"},
    {"poweroff", cmd_poweroff, "poweroff"},
    {"help", cmd_help, "help"},
};

int cmd_help(int, char **) {
  for (auto &c : commands)
    printf("%s\n", c.usage);
  return 0;
}

// Splits line in place at blanks; returns the word count (at most max_args).
int split(char *line, char **argv) {
  int argc = 0;
  for (char *p = line; *p;) {
    while (*p == ' ' || *p == '\t')
      *p++ = '\0';
    if (!*p)
      break;
    if (argc == max_args)
      return -1;
    argv[argc++] = p;
    while (*p && *p != ' ' && *p != '\t')
      p++;
  }
  return argc;
}

}  // namespace

int main(int, char **, char **) {
  mount_or_warn("proc", "/proc");
  mount_or_warn("sysfs", "/sys");
  mount_or_warn("devpts", "/dev/pts");
  printf("Zavik test shell; \"help\" lists the commands.\n");
  char line[256];
  for (;;) {
    printf("# ");
    long n = read(0, line, sizeof(line) - 1);
    if (n < 0) {
      if (n == -EINTR)
        continue;
      eprintf("init: reading the console failed: error %ld\n", -n);
      return 1;
    }
    if (n == 0) {
      printf("\n");
      continue;
    }
    line[n] = '\0';
    if (line[n - 1] == '\n')
      line[n - 1] = '\0';
    char *argv[max_args + 1];
    int argc = split(line, argv);
    if (argc < 0) {
      eprintf("sh: more than %d words\n", max_args);
      continue;
    }
    if (argc == 0)
      continue;
    argv[argc] = nullptr;
    const command *c = nullptr;
    for (auto &cmd : commands)
      if (!strcmp(cmd.name, argv[0]))
        c = &cmd;
    if (!c) {
      eprintf("sh: %s: not found\n", argv[0]);
      continue;
    }
    c->run(argc, argv);
  }
}
