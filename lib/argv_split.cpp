// Splitting a string at white space into an argument vector (for starting
// user programs). No quoting: every blank separates.
#include <zavik/ctype.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Largest string kstrndup copies here (the largest kmalloc block less one).
constexpr size_t ARGV_MAX_STRING = 4194303;

int count_argc(const char *str) {
  int count = 0;
  for (bool was_space = true; *str; str++) {
    if (isspace(*str)) {
      was_space = true;
    } else if (was_space) {
      was_space = false;
      count++;
    }
  }
  return count;
}

}  // namespace

void argv_free(char **argv) {
  // argv[-1] is the copy of the string that the words point into.
  argv--;
  kfree(argv[0]);
  kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp) {
  char *argv_str = kstrndup(str, ARGV_MAX_STRING, gfp);
  if (!argv_str)
    return nullptr;

  int argc = count_argc(argv_str);
  auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * (argc + 2), gfp));
  if (!argv) {
    kfree(argv_str);
    return nullptr;
  }

  // A hidden first slot keeps the copy for argv_free.
  *argv = argv_str;
  char **argv_ret = ++argv;
  for (bool was_space = true; *argv_str; argv_str++) {
    if (isspace(*argv_str)) {
      was_space = true;
      *argv_str = 0;
    } else if (was_space) {
      was_space = false;
      *argv++ = argv_str;
    }
  }
  *argv = nullptr;

  if (argcp)
    *argcp = argc;
  return argv_ret;
}

}  // namespace zavik
