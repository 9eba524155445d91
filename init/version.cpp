// The version banner: release, who built it where, with which compiler, and
// when. The build may pass ZAVIK_COMPILE_BY and ZAVIK_COMPILE_HOST; the date
// is the compiler's, with the weekday worked out at compile time.
#include <zavik/sys.h>
#include <zavik/types.h>
#include <zavik/version.h>

#include "internal.h"

#ifndef ZAVIK_COMPILE_BY
#define ZAVIK_COMPILE_BY "zavik"
#endif
#ifndef ZAVIK_COMPILE_HOST
#define ZAVIK_COMPILE_HOST "localhost"
#endif

#define ZAVIK_BUILD_NUMBER "0"

namespace zavik {

namespace {

// __DATE__ is "Mmm dd yyyy" (day blank-padded), __TIME__ "hh:mm:ss".
constexpr const char build_date[] = __DATE__;
constexpr const char build_time[] = __TIME__;

constexpr int digit(char c) { return c == ' ' ? 0 : c - '0'; }

constexpr int month_index() {
  constexpr const char names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; m++)
    if (names[3 * m] == build_date[0] && names[3 * m + 1] == build_date[1] &&
        names[3 * m + 2] == build_date[2])
      return m;
  return 0;
}

// Day of the week, 0 = Sunday (Sakamoto's method).
constexpr int weekday() {
  constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int d = digit(build_date[4]) * 10 + digit(build_date[5]);
  int m = month_index() + 1;
  int y = digit(build_date[7]) * 1000 + digit(build_date[8]) * 100 + digit(build_date[9]) * 10 +
          digit(build_date[10]);
  if (m < 3)
    y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

constexpr size_t length(const char *s) {
  size_t n = 0;
  while (s[n])
    n++;
  return n;
}

// "Zavik version <release> (<by>@<host>) (<compiler>) #<n> <Www Mmm d hh:mm:ss yyyy>\n"
constexpr const char banner_head[] = "Zavik version " ZAVIK_RELEASE " (" ZAVIK_COMPILE_BY
                                     "@" ZAVIK_COMPILE_HOST ") (" __VERSION__
                                     ") #" ZAVIK_BUILD_NUMBER " ";

struct banner_text {
  char text[sizeof(banner_head) + 32];
};

constexpr banner_text make_banner() {
  banner_text b{};
  constexpr const char days[] = "SunMonTueWedThuFriSat";
  size_t n = 0;
  for (size_t i = 0; i < length(banner_head); i++)
    b.text[n++] = banner_head[i];
  for (int i = 0; i < 3; i++)
    b.text[n++] = days[3 * weekday() + i];
  b.text[n++] = ' ';
  for (int i = 0; i < 3; i++)
    b.text[n++] = build_date[i];
  b.text[n++] = ' ';
  if (build_date[4] != ' ')
    b.text[n++] = build_date[4];
  b.text[n++] = build_date[5];
  b.text[n++] = ' ';
  for (int i = 0; i < 8; i++)
    b.text[n++] = build_time[i];
  b.text[n++] = ' ';
  for (int i = 7; i < 11; i++)
    b.text[n++] = build_date[i];
  b.text[n++] = '\n';
  b.text[n] = '\0';
  return b;
}

constexpr banner_text banner = make_banner();

// The name record's version field: the banner from "#<n>" without its newline.
constexpr new_utsname make_utsname() {
  new_utsname u{};
  auto put = [](char *field, const char *text, size_t n) {
    for (size_t i = 0; i < n && i < __NEW_UTS_LEN; i++)
      field[i] = text[i];
  };
  put(u.sysname, "Zavik", 5);
  put(u.nodename, "(none)", 6);
  put(u.release, ZAVIK_RELEASE, length(ZAVIK_RELEASE));
  const char *version = banner.text + length(banner_head) - length("#" ZAVIK_BUILD_NUMBER " ");
  put(u.version, version, length(version) - 1);
  put(u.machine, "mips", 4);
  put(u.domainname, "(none)", 6);
  return u;
}

}  // namespace

const char *const zavik_banner = banner.text;

new_utsname system_utsname = make_utsname();

}  // namespace zavik
