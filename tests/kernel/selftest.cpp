// The self-test runner of the test image. It reads "zavik.selftest=a,b,..."
// from the boot command line, runs each selected test when start-up reaches
// the test's stage and prints one line per test, then a closing count:
//   selftest NAME: ok | selftest NAME: FAILED: reason
//   selftest: N passed, N failed
// A selected name that no test has fails at once; when start-up stops before a
// selected test's stage, that test fails as not reached.
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

extern "C" const zavik::selftest __start_selftests[], __stop_selftests[];

namespace zavik {

namespace {

constexpr const char OPTION[] = "zavik.selftest=";
constexpr unsigned MAX_SELECTED = 32;

// Copy of the option's value; the selected names point into it.
char selection[COMMAND_LINE_SIZE];
const char *selected[MAX_SELECTED];
bool done[MAX_SELECTED];
unsigned nr_selected;
bool parsed;
unsigned passed, failed;
const char *running;
bool running_failed;

const selftest *find(const char *name) {
  for (const selftest *t = __start_selftests; t < __stop_selftests; t++)
    if (!strcmp(t->name, name))
      return t;
  return nullptr;
}

void report_failure(const char *name, const char *why) {
  pr_info("selftest %s: FAILED: %s\n", name, why);
  failed++;
}

// The value of the last "zavik.selftest=" word; names are split at commas.
void parse_selection() {
  parsed = true;
  const char *value = nullptr;
  for (const char *p = boot_cmdline; (p = strstr(p, OPTION)); p += sizeof(OPTION) - 1)
    if (p == boot_cmdline || p[-1] == ' ')
      value = p + sizeof(OPTION) - 1;
  if (!value)
    return;
  size_t len = strcspn(value, " ");
  if (len >= sizeof(selection))
    len = sizeof(selection) - 1;
  memcpy(selection, value, len);
  selection[len] = '\0';
  char *rest = selection;
  for (char *name; (name = strsep(&rest, ","));) {
    if (!*name)
      continue;
    if (nr_selected == MAX_SELECTED) {
      report_failure(name, "too many self-tests selected");
      continue;
    }
    if (!find(name)) {
      report_failure(name, "no such self-test");
      continue;
    }
    selected[nr_selected++] = name;
  }
}

void finish() {
  pr_info("selftest: %u passed, %u failed\n", passed, failed);
  // Nothing after the count matters to the test that booted us: stop here.
  local_irq_disable();
  for (;;)
    __asm__ __volatile__("wait");
}

bool all_done() {
  for (unsigned i = 0; i < nr_selected; i++)
    if (!done[i])
      return false;
  return true;
}

}  // namespace

void selftest_fail(const char *fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  pr_info("selftest %s: FAILED: %s\n", running ? running : "?", buf);
  if (!running || !running_failed)
    failed++;
  running_failed = true;
}

void selftest_run_stage(selftest_stage stage) {
  if (!parsed)
    parse_selection();
  if (!nr_selected && !failed)
    return;
  for (unsigned i = 0; i < nr_selected; i++) {
    const selftest *t = find(selected[i]);
    if (done[i] || t->stage != stage)
      continue;
    done[i] = true;
    running = t->name;
    running_failed = false;
    int ret = t->fn();
    if (ret && !running_failed) {
      report_failure(t->name, "returned non-zero");
    } else if (!ret && !running_failed) {
      pr_info("selftest %s: ok\n", t->name);
      passed++;
    }
    running = nullptr;
  }
  if (all_done())
    finish();
}

}  // namespace zavik
