// Checks the user library's formatting and string routines on the emulated
// processor (the user-mode harness serves write and exit only).
#include <zu.h>

using namespace zu;

namespace {

// Failures are counted rather than ending the run, so one run reports every mismatch; main turns a
// nonzero count into exit status 1.
int failures;

void expect(const char *what, const char *got, const char *want) {
  if (strcmp(got, want)) {
    eprintf("%s: got \"%s\", want \"%s\"\n", what, got, want);
    failures++;
  }
}

}  // namespace

int main(int, char **, char **) {
  char b[64];
  // Building this table runs the first snprintf, so b is already filled when expect reads it. The
  // unsupported %-d must come out as written.
  struct {
    int len;
    const char *want;
  } cases[] = {
      {snprintf(b, sizeof b, "%d|%5d|%05d|%-d", -42, 7, -7, 0), "-42|    7|-0007|%-d"},
      {0, nullptr},
  };
  expect("signed", b, cases[0].want);
  if (cases[0].len != int(strlen(cases[0].want)))
    failures++, eprintf("signed: length %d\n", cases[0].len);
  snprintf(b, sizeof b, "%u %x %08x %lx %lu", 4000000000u, 0xbeefu, 0x1fu, 0xfee1deadul, 4294967295ul);
  expect("unsigned", b, "4000000000 beef 0000001f fee1dead 4294967295");
  snprintf(b, sizeof b, "%s|%6s|%c|%%|%s", "ab", "cd", 'z', static_cast<const char *>(nullptr));
  expect("strings", b, "ab|    cd|z|%|(null)");
  // Written as a subtraction because 2147483648 does not fit a 32-bit long; negating this value
  // would overflow too.
  snprintf(b, sizeof b, "%ld", -2147483647l - 1);
  expect("most negative", b, "-2147483648");
  // Size 5 leaves room for four characters and the terminator, yet the result must be the
  // untruncated length, 9.
  int need = snprintf(b, 5, "%s", "truncated");
  expect("truncation", b, "trun");
  if (need != 9)
    failures++, eprintf("truncation: length %d\n", need);
  if (strncmp("abcx", "abcy", 3) || !strncmp("abcx", "abcy", 4) || strcmp("a", "b") >= 0 || strcmp("b", "a") <= 0)
    failures++, eprintf("comparisons\n");
  if (failures)
    return 1;
  puts(1, "zu_check: ok\n");
  return 0;
}
