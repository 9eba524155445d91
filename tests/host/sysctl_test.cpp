// The sysctl value handlers over a small table: parsing, bounds, vectors,
// positions, strings, bitmaps and the taint entry; a refused write keeps the
// old value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/kservices.h>
#include <zavik/errno.h>
#include <zavik/panic.h>
#include <zavik/sys.h>
#include <zavik/sysctl.h>

namespace zavik {

// Stand-ins of the services the handlers call.
new_utsname system_utsname = {"Zavik", "(none)", "1.0", "#1", "mips", "(none)"};
DECLARE_RWSEM(uts_sem);
// Every wake-up the handlers announce, in call order. Nothing empties it between tests, so a test
// clears it just before the write it checks.
std::vector<sysctl_poll *> notified;
void proc_sys_poll_notify(sysctl_poll *poll) { notified.push_back(poll); }
sysctl_table *registered_kernel;
ctl_table_header *register_sysctl(const char *path, sysctl_table *t) {
  // Only the table registered under "kernel" is kept, for SysctlUts to walk; the caller gets a
  // null header back whatever the path.
  if (std::string(path) == "kernel")
    registered_kernel = t;
  return nullptr;
}
int suid_dumpable;
char core_pattern[128] = "core";
bool host_capable = true;
bool capable(int) { return host_capable; }
unsigned long get_taint() { return host::taint_mask; }
// A tick is 10 ms here. The way back rounds up, so 1 ms and 10 ms both give 1 tick and 11 ms gives
// 2.
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }

namespace {

// What a handler call leaves behind: its return value, then the length and position as the handler
// updated them. After a write, len is the number of characters consumed.
struct result {
  int err;
  size_t len;
  loff_t pos;
};

// The second handler argument, 1, marks a write. The length is the text's own, without a
// terminator, and the cast is there because the handler's buffer parameter is not const.
result write_at(sysctl_table *t, const std::string &text, loff_t pos = 0) {
  size_t len = text.size();
  int err = t->proc_handler(t, 1, const_cast<char *>(text.data()), &len, &pos);
  return {err, len, pos};
}

result write(sysctl_table *t, const std::string &text) { return write_at(t, text); }

// The string is built from the length the handler reports, so an empty result means end of file.
// The room must stay within the 256-byte buffer, and an error is dropped unless the caller passes
// err.
std::string read_at(sysctl_table *t, size_t room = 64, loff_t pos = 0, int *err = nullptr) {
  char buf[256] = {};
  size_t len = room;
  int e = t->proc_handler(t, 0, buf, &len, &pos);
  if (err)
    *err = e;
  return std::string(buf, len);
}

int one_int;
int two_ints[2];
int bounded;
int zero = 0, one = 1;
int pid_max = 32768, pid_max_min = 301, pid_max_max = 32768;
int ticks;
unsigned int uval;
unsigned long ulongs[1];
unsigned long ulong_min = 10, ulong_max = 100;
char str[64];
char small_str[4];
unsigned long bits[2];
// The bitmap entry's data is the address of this pointer, not of the bits, and its maxlen of 100
// counts bits rather than bytes: 0 to 99 are valid.
unsigned long *bitmap = bits;

sysctl_table table[] = {
    {.procname = "one", .data = &one_int, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "two", .data = two_ints, .maxlen = 8, .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "bounded", .data = &bounded, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero, .extra2 = &one},
    {.procname = "pid_max", .data = &pid_max, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec_minmax,
     .extra1 = &pid_max_min, .extra2 = &pid_max_max},
    {.procname = "ticks", .data = &ticks, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "uint", .data = &uval, .maxlen = 4, .mode = 0644, .proc_handler = proc_douintvec},
    {.procname = "ulong", .data = ulongs, .maxlen = sizeof(ulongs), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &ulong_min, .extra2 = &ulong_max},
    {.procname = "str", .data = str, .maxlen = sizeof(str), .mode = 0644, .proc_handler = proc_dostring},
    {.procname = "small", .data = small_str, .maxlen = sizeof(small_str), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "bitmap", .data = &bitmap, .maxlen = 100, .mode = 0644, .proc_handler = proc_do_large_bitmap},
    {.procname = "tainted", .data = nullptr, .maxlen = 4, .mode = 0644, .proc_handler = proc_taint},
    {},
};
// The walk stops at the table's empty last entry, whose procname is null, so new entries must go
// before it.
sysctl_table *T(const char *name) {
  for (sysctl_table *t = table; t->procname; t++)
    if (std::string(t->procname) == name)
      return t;
  return nullptr;
}

TEST(SysctlInt, ParsesAndRefuses) {
  struct {
    const char *text;
    int err;
    int value;  // the variable afterwards (it starts at 5)
  } cases[] = {
      {"12\n", 0, 12},
      {"12x", -EINVAL, 5},
      {"0x1f", 0, 31},
      {"010", 0, 8},
      {"-2147483648", 0, -2147483647 - 1},
      {"2147483648", -EINVAL, 5},
      {"1234567890123456789012345", -EINVAL, 5},
      {"", 0, 5},  // an empty request is end of file
      {"   ", -EINVAL, 5},
      {"abc", -EINVAL, 5},
      {"-", -EINVAL, 5},
  };
  for (const auto &c : cases) {
    // Each case starts again from 5, so a refused write that stored something shows up, and no
    // case inherits the value of the one before.
    one_int = 5;
    EXPECT_EQ(write(T("one"), c.text).err, c.err) << c.text;
    EXPECT_EQ(one_int, c.value) << c.text;
  }
}

TEST(SysctlInt, VectorsAndPartialInput) {
  two_ints[0] = two_ints[1] = 9;
  result r = write(T("two"), "1 2 3");
  EXPECT_EQ(r.err, 0);
  // The four characters are "1 2 ": the blank after the second value is consumed along with it.
  EXPECT_EQ(r.len, 4u);  // the 3 is left unconsumed
  EXPECT_EQ(two_ints[0], 1);
  EXPECT_EQ(two_ints[1], 2);
  EXPECT_EQ(read_at(T("two")), "1\t2\n");

  // A bad second element is reported; the first stays stored.
  r = write(T("two"), "7 x");
  EXPECT_EQ(r.err, -EINVAL);
  // Elements are stored as they are parsed, so the 7 is already in place when the x is refused; a
  // failed vector write is not undone.
  EXPECT_EQ(two_ints[0], 7);
  EXPECT_EQ(two_ints[1], 2);

  // Fewer values than elements: the rest keep their contents.
  EXPECT_EQ(write(T("two"), "4").err, 0);
  EXPECT_EQ(two_ints[0], 4);
  EXPECT_EQ(two_ints[1], 2);
}

TEST(SysctlInt, ReadsInPieces) {
  one_int = 1234;
  // The full text is "1234\n". A read with room for two characters gets "12", and the next one at
  // position 2 gets end of file, so the rest cannot be fetched in pieces.
  EXPECT_EQ(read_at(T("one"), 2), "12");
  EXPECT_EQ(read_at(T("one"), 64, 2), "");
  one_int = -7;
  EXPECT_EQ(read_at(T("one")), "-7\n");
}

TEST(SysctlInt, WriteAtNonZeroPosition) {
  one_int = 3;
  // In strict mode a number written at a non-zero position is accepted and counted as consumed,
  // yet not stored. With -1 the position is ignored and the 8 lands. The mode is global, so it
  // goes back to 1 for the string tests, which expect strict positions.
  sysctl_writes_strict = 1;
  result r = write_at(T("one"), "8", 5);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.len, 1u);
  EXPECT_EQ(one_int, 3);
  sysctl_writes_strict = -1;
  EXPECT_EQ(write_at(T("one"), "8", 5).err, 0);
  EXPECT_EQ(one_int, 8);
  sysctl_writes_strict = 1;
}

TEST(SysctlMinMax, BoundsKeepTheOldValue) {
  bounded = 1;
  EXPECT_EQ(write(T("bounded"), "2").err, -EINVAL);
  EXPECT_EQ(bounded, 1);
  EXPECT_EQ(write(T("bounded"), "0").err, 0);
  EXPECT_EQ(bounded, 0);

  // Both limits are inclusive: 300 is one below the minimum and 32769 one above the maximum, while
  // 301 itself is taken.
  EXPECT_EQ(write(T("pid_max"), "300").err, -EINVAL);
  EXPECT_EQ(pid_max, 32768);
  EXPECT_EQ(write(T("pid_max"), "32769").err, -EINVAL);
  EXPECT_EQ(write(T("pid_max"), "301").err, 0);
  EXPECT_EQ(pid_max, 301);
}

TEST(SysctlJiffies, SecondsShownTicksStored) {
  EXPECT_EQ(write(T("ticks"), "3").err, 0);
  EXPECT_EQ(ticks, 300);
  EXPECT_EQ(read_at(T("ticks")), "3\n");
  ticks = -250;
  // The division by 100 ticks a second truncates toward zero: -250 ticks read as -2, not -3.
  EXPECT_EQ(read_at(T("ticks")), "-2\n");
  // 21474837 seconds would be 2147483700 ticks, just over the int maximum of 2147483647; one
  // second less would still fit.
  EXPECT_EQ(write(T("ticks"), "21474837").err, -EINVAL);
}

TEST(SysctlUnsigned, OneValueOnly) {
  uval = 4;
  EXPECT_EQ(write(T("uint"), "4294967295").err, 0);
  EXPECT_EQ(uval, 4294967295u);
  EXPECT_EQ(write(T("uint"), "-1").err, -EINVAL);
  EXPECT_EQ(write(T("uint"), "4294967296").err, -EINVAL);
  EXPECT_EQ(write(T("uint"), " ").err, -EINVAL);
  EXPECT_EQ(uval, 4294967295u);
  EXPECT_EQ(read_at(T("uint")), "4294967295\n");
}

// Negative and out-of-range values are refused with the old value kept.
TEST(SysctlUlong, RefusesInsteadOfSkipping) {
  ulongs[0] = 50;
  // One value for each reason to refuse: a minus sign, below the minimum of 10, above the maximum
  // of 100. The starting 50 lies within the bounds.
  for (const char *bad : {"-20", "5", "101"}) {
    EXPECT_EQ(write(T("ulong"), bad).err, -EINVAL) << bad;
    EXPECT_EQ(ulongs[0], 50u) << bad;
  }
  EXPECT_EQ(write(T("ulong"), "100").err, 0);
  EXPECT_EQ(ulongs[0], 100u);
  EXPECT_EQ(read_at(T("ulong")), "100\n");
}

TEST(SysctlString, StrictPositions) {
  str[0] = 0;
  EXPECT_EQ(write(T("str"), "abc").err, 0);
  // Position 3 is exactly the end of "abc", so the text is appended. A newline ends the value,
  // which is why the z below is dropped.
  EXPECT_EQ(write_at(T("str"), "def", 3).err, 0);
  EXPECT_STREQ(str, "abcdef");
  EXPECT_EQ(write(T("str"), "xy\nz").err, 0);
  EXPECT_STREQ(str, "xy");
  EXPECT_EQ(read_at(T("str")), "xy\n");
  EXPECT_EQ(read_at(T("str"), 64, 1), "y\n");
  EXPECT_EQ(read_at(T("str"), 64, 9), "");

  strcpy(small_str, "abc");
  // Position 10 lies past the end of the stored string: the write reports success but changes
  // nothing. An overlong write from position 0 is cut instead, to three characters and the
  // terminator.
  EXPECT_EQ(write_at(T("small"), "zz", 10).err, 0);
  EXPECT_STREQ(small_str, "abc");
  EXPECT_EQ(write(T("small"), "longer").err, 0);
  EXPECT_STREQ(small_str, "lon");
}

TEST(SysctlBitmap, RangesRoundTrip) {
  EXPECT_EQ(write(T("bitmap"), "1-3,7").err, 0);
  EXPECT_EQ(read_at(T("bitmap")), "1-3,7\n");
  // At a non-zero position the bits are added.
  EXPECT_EQ(write_at(T("bitmap"), "99", 1).err, 0);
  EXPECT_EQ(read_at(T("bitmap")), "1-3,7,99\n");
  // In turn: a bit past the last one, 99; a range running backwards; a range whose end is too
  // high; and no number at all. None may leave a partial change in the map.
  for (const char *bad : {"100", "5-2", "3-100", "x"}) {
    EXPECT_EQ(write(T("bitmap"), bad).err, -EINVAL) << bad;
    EXPECT_EQ(read_at(T("bitmap")), "1-3,7,99\n") << bad;
  }
  // A write at position 0 replaces the whole map, so an empty list clears it, and an empty map
  // reads as a lone newline.
  EXPECT_EQ(write(T("bitmap"), "\n").err, 0);
  EXPECT_EQ(read_at(T("bitmap")), "\n");
}

TEST(SysctlTaint, AddsBitsWithTheRightOnly) {
  host::taint_mask = 0;
  EXPECT_EQ(write(T("tainted"), "4096").err, 0);
  EXPECT_EQ(host::taint_mask, 4096u);
  // The written value is ORed into the mask, so 0 is accepted but clears nothing.
  EXPECT_EQ(write(T("tainted"), "0").err, 0);
  EXPECT_EQ(host::taint_mask, 4096u);
  EXPECT_EQ(read_at(T("tainted")), "4096\n");
  host_capable = false;
  EXPECT_EQ(write(T("tainted"), "1").err, -EPERM);
  // The right is restored at once, since the flag is shared by the whole program.
  host_capable = true;
  EXPECT_EQ(host::taint_mask, 4096u);
}

// The system's name entries as utsname_sysctl_init registers them: each
// handler works on its field of the name record.
TEST(SysctlUts, NameFields) {
  utsname_sysctl_init();
  ASSERT_NE(registered_kernel, nullptr);
  auto entry = [](const char *name) -> sysctl_table * {
    for (sysctl_table *t = registered_kernel; t->procname; t++)
      if (std::string(t->procname) == name)
        return t;
    return nullptr;
  };
  struct {
    const char *name;
    u16 mode;
    const char *field;
    bool polled;
  } entries[] = {
      {"ostype", 0444, system_utsname.sysname, false},       {"osrelease", 0444, system_utsname.release, false},
      {"version", 0444, system_utsname.version, false},      {"hostname", 0644, system_utsname.nodename, true},
      {"domainname", 0644, system_utsname.domainname, true},
  };
  for (auto &e : entries) {
    sysctl_table *t = entry(e.name);
    ASSERT_NE(t, nullptr) << e.name;
    EXPECT_EQ(t->mode, e.mode) << e.name;
    // 64 characters and the terminator.
    EXPECT_EQ(t->maxlen, 65) << e.name;
    EXPECT_EQ(t->proc_handler, proc_do_uts_string) << e.name;
    EXPECT_EQ(t->poll != nullptr, e.polled) << e.name;
    EXPECT_EQ(read_at(t), std::string(e.field) + "\n") << e.name;
  }
  EXPECT_EQ(read_at(entry("ostype")), "Zavik\n");

  // A write replaces the field, clears its tail and wakes the entry's pollers.
  sysctl_table *host = entry("hostname");
  notified.clear();
  result r = write(host, "board-a\n");
  EXPECT_EQ(r.err, 0);
  // The newline counts as consumed although it is not stored: seven characters and one more.
  EXPECT_EQ(r.pos, 8);
  EXPECT_STREQ(system_utsname.nodename, "board-a");
  // All 65 bytes are compared, seven of name and 58 zeros, so leftovers of a longer old name
  // behind the terminator would be caught.
  EXPECT_EQ(std::string(system_utsname.nodename, 65), std::string("board-a") + std::string(58, '\0'));
  EXPECT_EQ(notified, std::vector<sysctl_poll *>{host->poll});
  // Strict positions: a write at the end goes on from there.
  EXPECT_EQ(write_at(host, "-b", 7).err, 0);
  EXPECT_STREQ(system_utsname.nodename, "board-a-b");

  // 64 characters fit; 65 are refused, with nothing changed or announced.
  std::string longest(64, 'n');
  EXPECT_EQ(write(host, longest).err, 0);
  EXPECT_EQ(std::string(system_utsname.nodename), longest);
  // The accepted 64-character write above has announced itself; without this the emptiness check
  // after the loop would fail.
  notified.clear();
  // A trailing newline does not make 65 characters acceptable, and the position stays at 0 because
  // nothing was consumed.
  for (const std::string &text : {longest + "x", longest + "x\n", longest + "xyz"}) {
    r = write(host, text);
    EXPECT_EQ(r.err, -EINVAL) << text.size();
    EXPECT_EQ(r.pos, 0) << text.size();
    EXPECT_EQ(std::string(system_utsname.nodename), longest) << text.size();
  }
  EXPECT_TRUE(notified.empty());

  // sethostname and setdomainname announce through the entry numbers.
  uts_proc_notify(UTS_PROC_HOSTNAME);
  uts_proc_notify(UTS_PROC_DOMAINNAME);
  // The list was empty before these two calls, so this checks both the mapping from entry number
  // to poll record and the order.
  EXPECT_EQ(notified, (std::vector<sysctl_poll *>{host->poll, entry("domainname")->poll}));
}

}  // namespace
}  // namespace zavik
