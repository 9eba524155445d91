// The kernel log and the consoles: record layout, level markers, continuation
// lines, a full ring, truncation, rendering, the safe buffers, deferred
// output, console registration and hand-over, "console=" parsing and the
// boot-time resize of the ring.

#include <zavik/console.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/semaphore.h>
#include <zavik/string.h>
#include <host/kservices.h>
#include <host/printk.h>
#include <host/services.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../kernel/printk/internal.h"

using namespace zavik;

namespace {

// Copies of one ring entry, so they stay valid when the ring moves on or is replaced. idx is the
// byte offset in log_buf, not a sequence number.
struct record {
  u32 idx;
  std::string text;
  std::string dict;
  unsigned level, flags, facility;
  u64 ts;
  u16 len;
};

// Walks the ring from the oldest record to the newest, checking the layout.
std::vector<record> records() {
  std::vector<record> out;
  u32 idx = ring_first_idx;
  for (u64 seq = ring_first_seq; seq < ring_next_seq; seq++) {
    const printk_log *msg = log_from_idx(idx);
    // Taken from the pointer and not from idx: when idx stands at a wrap header, the record itself
    // lies at the start of the buffer.
    u32 at = static_cast<u32>(reinterpret_cast<const char *>(msg) - log_buf);
    EXPECT_EQ(at % 8, 0u) << "record " << seq << " misaligned";
    EXPECT_EQ(msg->len % 8, 0u);
    // A header of 16 bytes, the text and the dictionary, rounded up to 8. Text "hello 42" takes 24
    // bytes; 47 characters take 63, hence 64.
    EXPECT_EQ(msg->len, (16 + msg->text_len + msg->dict_len + 7) & ~7u);
    EXPECT_LE(at + msg->len + 16u, log_buf_len) << "no room left for a wrap header";
    out.push_back({at, std::string(log_text(msg), msg->text_len), std::string(log_dict(msg), msg->dict_len),
                   msg->level(), msg->flags(), msg->facility, msg->ts_nsec, msg->len});
    idx = log_next(idx);
  }
  // The walk by sequence number and the walk by offset must end at the same place; a wrong length
  // anywhere in between would show here.
  EXPECT_EQ(idx, ring_next_idx);
  return out;
}

// The callbacks get the inner console and find this object with container_of, so each test console
// keeps its own output.
struct test_console {
  console con;
  std::string out;
  int setup_calls = 0;
  std::string setup_options;
  int setup_result = 0;
};

// The text comes with a length and is appended by it, without relying on a terminator. Each write
// also checks that the caller turned interrupts off.
void tc_write(console *c, const char *s, unsigned n) {
  EXPECT_TRUE(irqs_disabled()) << "console write with interrupts enabled";
  container_of(c, test_console, con)->out.append(s, n);
}

// A null options pointer is recorded as "(none)", which keeps it apart from an empty string. A
// nonzero setup_result makes the registration fail.
int tc_setup(console *c, char *options) {
  test_console *tc = container_of(c, test_console, con);
  tc->setup_calls++;
  tc->setup_options = options ? options : "(none)";
  return tc->setup_result;
}

tty_driver *tc_device(console *, int *index) {
  *index = 0;
  // Any non-null pointer will do: registration needs to know that there is a device, and this one
  // is not dereferenced here.
  return reinterpret_cast<tty_driver *>(1);
}

// Resets the console itself but not the recorded output or setup calls, so a test that reuses an
// object clears those on its own.
void make_console(test_console *tc, const char *name, u16 flags, bool with_device) {
  zavik::memset(&tc->con, 0, sizeof(tc->con));
  zavik::strlcpy(tc->con.name, name, sizeof(tc->con.name));
  tc->con.write = tc_write;
  tc->con.setup = tc_setup;
  tc->con.device = with_device ? tc_device : nullptr;
  tc->con.flags = flags;
  // An index of -1 leaves the choice to registration, which takes it from the matching "console="
  // entry or uses 0.
  tc->con.index = -1;
}

// An empty ring whose next record goes to idx: everyone's position there.
void place_empty_ring(u32 idx) {
  // All readers move with the ring. One left at another offset would interpret bytes there as a
  // record header.
  ring_first_seq = ring_next_seq = ring_clear_seq = syslog_read_seq = console_next_seq = 0;
  ring_first_idx = ring_next_idx = ring_clear_idx = syslog_read_idx = console_next_idx = idx;
  host::reset_printk();
}

class Printk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A nonzero fill makes a write past the end of a record visible, as RecordLayout checks, and
    // keeps untouched memory from looking like a wrap header with length 0.
    zavik::memset(log_buf, 0xa5, log_buf_len);
    ring_first_seq = ring_next_seq = ring_clear_seq = syslog_read_seq = console_next_seq = 0;
    ring_first_idx = ring_next_idx = ring_clear_idx = syslog_read_idx = console_next_idx = 0;
    syslog_read_partial = 0;
    cont.len = 0;
    console_drivers = nullptr;
    nr_ext_console_drivers = 0;
    replay_console = nullptr;
    preferred_found = false;
    keep_bootcon = false;
    last_seen_next_seq = 0;
    console_set_on_cmdline = 0;
    zavik::memset(console_option_table, 0, sizeof(console_option_table));
    chosen_console_entry = -1;
    console_lock_held = 0;
    consoles_suspended = 0;
    console_sem.count = 1;
    console_suspend_enabled = true;
    // The first value is the console level, which shows messages numbered below 7; the second is
    // the level 4 given to messages without a marker.
    console_printk[0] = 7;
    console_printk[1] = 4;
    console_printk[2] = 1;
    console_printk[3] = 7;
    printk_time = false;
    ignore_loglevel = false;
    host::lazy_irq_work_at_once = true;
    host::run_irq_work();
    host::sched_clock_ns = 0;
    host::reset_warnings();
    host::reset_printk();
    printk_safe_init();
  }
  void TearDown() override {
    // Rules for each test: the console lock is free again, interrupts are on and every printk
    // context that was entered has been left.
    EXPECT_EQ(console_sem.count, 1u) << "console lock left taken";
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(printk_context, 0u);
    // Some tests hold back the lazy interrupt work. It is switched back and drained here so that
    // no output carries over into the next test.
    host::lazy_irq_work_at_once = true;
    host::run_irq_work();
  }
};

// ---- Records ----------------------------------------------------------------------

TEST_F(Printk, RecordLayout) {
  host::sched_clock_ns = 1234567890123ull;
  // The result counts the stored text, here "hello 42": neither the level marker nor the final
  // newline belongs to it.
  EXPECT_EQ(printk(KERN_INFO "hello %d\n", 42), 8);
  ASSERT_EQ(ring_next_seq, 1u);
  EXPECT_EQ(ring_next_idx, 24u);  // 16 + 8, aligned up to 8

  // Header fields in native order at their fixed offsets.
  u64 ts;
  u16 len, text_len, dict_len;
  zavik::memcpy(&ts, log_buf + 0, 8);
  zavik::memcpy(&len, log_buf + 8, 2);
  zavik::memcpy(&text_len, log_buf + 10, 2);
  zavik::memcpy(&dict_len, log_buf + 12, 2);
  EXPECT_EQ(ts, 1234567890123ull);
  EXPECT_EQ(len, 24);
  EXPECT_EQ(text_len, 8);
  EXPECT_EQ(dict_len, 0);
  EXPECT_EQ(log_buf[14], 0);  // facility
  // The level sits in the low three bits of this byte and the flags in the five above.
  EXPECT_EQ(static_cast<u8>(log_buf[15]), ((record_flag_newline | record_flag_prefix) << 3) | 6);
  EXPECT_EQ(std::string(log_buf + 16, 8), "hello 42");
  EXPECT_EQ(std::string(log_buf + 24, 1), std::string(1, '\xa5')) << "wrote past the record";
}

TEST_F(Printk, LevelMarkers) {
  // When two levels are given the first counts, so critical stays 2 in spite of the debug marker.
  // KERN_CONT adds its flag and leaves the level alone. "\001z" is not a marker and stays in the
  // text.
  struct {
    const char *msg;
    const char *text;
    unsigned level, flags;
  } cases[] = {
      {KERN_ERR "e\n", "e", 3, record_flag_prefix | record_flag_newline},
      {"plain\n", "plain", 4, record_flag_newline},
      {KERN_DEFAULT "d\n", "d", 4, record_flag_prefix | record_flag_newline},
      {KERN_CRIT KERN_DEBUG "first digit wins\n", "first digit wins", 2, record_flag_prefix | record_flag_newline},
      {KERN_WARNING KERN_CONT "x\n", "x", 4, record_flag_prefix | record_flag_newline | record_flag_continuation},
      {"\001zkept\n", "\001zkept", 4, record_flag_newline},
      {KERN_INFO "\n", "", 6, record_flag_prefix | record_flag_newline},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    u64 before = ring_next_seq;
    // The message goes through "%s", which shows that markers are looked for in the formatted text
    // and not in the format string.
    printk("%s", c.msg);
    ASSERT_EQ(ring_next_seq, before + 1);
    record r = records().back();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.flags, c.flags);
  }

  // User messages (facility 1) keep their markers as text.
  printk_emit(1, LOGLEVEL_DEFAULT, nullptr, 0, "%s", KERN_ERR "user\n");
  record r = records().back();
  EXPECT_EQ(r.text, KERN_ERR "user");
  EXPECT_EQ(r.facility, 1u);
  EXPECT_EQ(r.level, 4u);

  // A dictionary makes a complete line with a prefix.
  static const char dict[] = "SUBSYSTEM=net\0DEVICE=+eth0";
  // The dictionary length leaves out the terminator at the end but includes the null byte between
  // the two entries. Even without a newline, "frag" is stored at once.
  printk_emit(0, 5, dict, sizeof(dict) - 1, "frag");
  r = records().back();
  EXPECT_EQ(r.text, "frag");
  EXPECT_EQ(r.dict, std::string(dict, sizeof(dict) - 1));
  EXPECT_EQ(r.flags, record_flag_newline | record_flag_prefix);
  EXPECT_EQ(r.level, 5u);
}

TEST_F(Printk, LongMessageIsCutBelowLineMax) {
  std::string s(992, 'x');
  // The line buffer has 992 bytes, one of them for the terminator, so 991 of the 992 characters
  // remain. The lone newline afterwards finds nothing buffered and adds no second record.
  EXPECT_EQ(printk("%s", s.c_str()), 991);
  printk(KERN_CONT "\n");  // the long fragment was flushed at once
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].text.size(), 991u);
}

// The "printk_delay" setting waits that many milliseconds before each message.
TEST_F(Printk, DelayWaitsBeforeEachMessage) {
  host::mdelay_ms = 0;
  printk("quick\n");
  EXPECT_EQ(host::mdelay_ms, 0u);
  printk_delay_msec = 3;
  printk("slow\n");
  printk("slower\n");
  // SetUp does not reset this setting, so it is put back here, before the checks. Two delayed
  // messages of 3 ms each make the 6 below.
  printk_delay_msec = 0;
  EXPECT_EQ(host::mdelay_ms, 6u);
  EXPECT_EQ(records().size(), 3u);
}

TEST_F(Printk, ContinuationFragmentsFormOneRecord) {
  // The clock moves between the fragments to show that the record keeps the time of the first one,
  // 1000, and not that of the fragment that completes it.
  host::sched_clock_ns = 1000;
  printk(KERN_ERR "a");
  host::sched_clock_ns = 2000;
  printk(KERN_CONT "b");
  EXPECT_EQ(ring_next_seq, 0u) << "fragments stay buffered";
  printk(KERN_INFO KERN_CONT "c\n");
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].text, "abc");
  EXPECT_EQ(rs[0].level, 3u);  // the first fragment's
  EXPECT_EQ(rs[0].ts, 1000u);
  EXPECT_EQ(rs[0].flags, record_flag_prefix | record_flag_newline);
  EXPECT_EQ(cont.len, 0u);
}

TEST_F(Printk, LineWithoutMarkerEndsBufferedFragment) {
  printk("partial");
  printk("whole\n");
  EXPECT_EQ(printk(KERN_CONT ""), 0);  // nothing buffered: nothing stored
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].text, "partial");
  // The fragment was cut off by another line: it has no newline flag, and having come without a
  // marker it has no prefix flag either.
  EXPECT_EQ(rs[0].flags, 0u);
  EXPECT_EQ(rs[1].text, "whole");

  // An empty fragment of the same task joins the buffered line; a newline ends it.
  printk("tail");
  printk(KERN_CONT "");
  EXPECT_EQ(cont.len, 4u);
  printk(KERN_CONT "\n");
  rs = records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[2].text, "tail");
  EXPECT_EQ(rs[2].flags, record_flag_newline);
  EXPECT_EQ(cont.len, 0u);
}

TEST_F(Printk, ContinuationBufferLimits) {
  // 794 bytes buffered (above 80 % of 992) are flushed at once.
  std::string a(500, 'a'), b(294, 'b');
  // 80 % of 992 is 793.6, so 500 + 294 = 794 bytes are just over the mark while the 793 used
  // further down are just below it.
  printk("%s", a.c_str());
  printk(KERN_CONT "%s", b.c_str());
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].text, a + b);
  EXPECT_EQ(cont.len, 0u);

  // 793 stay; a fragment that would pass 992 flushes and is buffered alone.
  std::string c(793, 'c'), d(300, 'd');
  printk("%s", c.c_str());
  EXPECT_EQ(cont.len, 793u);
  // 793 + 300 would make 1093 bytes. The buffered part is therefore stored as a record of its own,
  // and the new fragment waits alone for its newline.
  printk(KERN_CONT "%s", d.c_str());
  rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].text, c);
  EXPECT_EQ(cont.len, 300u);
  printk(KERN_CONT "\n");
  rs = records();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[2].text, d);
}

// ---- The ring when it is full -----------------------------------------------------------

TEST_F(Printk, FullRingDropsOldestAndWraps) {
  // Records of exactly 64 bytes: 47 text bytes each.
  char text[49];
  u64 n = 0;
  auto store = [&]() {
    // 47 digits and the 16-byte header make 63 bytes, rounded up to 64. The number equals the
    // record's sequence number, which lets the loop at the end check each record.
    snprintf(text, sizeof(text), "%047llu", static_cast<unsigned long long>(n++));
    printk("%s\n", text);
  };

  // The ring has 131072 bytes, room for 2048 such records. The last slot stays unused because a
  // record must leave 16 bytes behind it for a wrap header.
  for (int i = 0; i < 2047; i++)
    store();
  EXPECT_EQ(ring_first_seq, 0u);
  EXPECT_EQ(ring_next_idx, 2047u * 64);

  // The next record would end within 16 bytes of the end: a wrap header is
  // written there and the two oldest records make room at the start.
  store();
  // A length of 0 tells readers to go on at the start of the buffer.
  EXPECT_EQ(reinterpret_cast<printk_log *>(log_buf + 2047 * 64)->len, 0);
  // Dropping one record frees 64 bytes at the start, but the new one needs 64 plus 16 for a
  // possible wrap header, so a second has to go.
  EXPECT_EQ(ring_first_seq, 2u);
  EXPECT_EQ(ring_first_idx, 128u);
  EXPECT_EQ(ring_next_idx, 64u);

  // Keep going well past one turn: the ring always holds the newest records.
  for (int i = 0; i < 5000; i++)
    store();
  std::vector<record> rs = records();
  EXPECT_EQ(rs.size(), ring_next_seq - ring_first_seq);
  // At most 2047 records fit. A count above 2040 shows that storing drops little more than it
  // needs, also after several turns.
  EXPECT_GT(rs.size(), 2040u);
  for (size_t i = 0; i < rs.size(); i++) {
    snprintf(text, sizeof(text), "%047llu", static_cast<unsigned long long>(ring_first_seq + i));
    ASSERT_EQ(rs[i].text, text) << i;
  }
  // A reader's position below the oldest record tells it records were lost.
  EXPECT_GT(ring_first_seq, 0u);
  // The position of the last clear is moved along with the oldest record; left behind, it would
  // point into overwritten bytes.
  EXPECT_EQ(ring_clear_seq, ring_first_seq);
}

TEST_F(Printk, UnfittableMessageIsTruncatedToAQuarter) {
  // Aligned to 8 because a record header starts with a 64-bit time.
  alignas(8) static char small[1024];
  char *saved_buf = log_buf;
  u32 saved_len = log_buf_len;
  log_buf = small;
  log_buf_len = sizeof(small);
  // An empty ring whose position is in the middle: at most 512 bytes fit in one piece.
  place_empty_ring(512);

  std::string s(600, 's');
  // The record would need 616 bytes and neither side of offset 512 has that much. The text is cut
  // to a quarter of the ring, 1024 / 4 = 256, and the 11 characters of "<truncated>" follow.
  EXPECT_EQ(printk("%s\n", s.c_str()), 256 + 11);
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].text, std::string(256, 's') + "<truncated>");

  // The kernel-side limit: a dictionary is dropped when a record must be cut.
  // (65535 text bytes cannot be described by the 16-bit record length.)
  std::string big(65535, 'b');
  log_buf = saved_buf;
  log_buf_len = saved_len;
  place_empty_ring(65536);
  {
    // printk takes this lock on its own; log_store is called directly here and expects it to be
    // held. With the normal ring a quarter is 131072 / 4 = 32768 bytes.
    logbuf_lock_guard lock;
    EXPECT_EQ(log_store(0, 6, 0, 0, "K=V", 3, big.c_str(), static_cast<u16>(big.size())), 32768 + 11);
  }
  rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].text.size(), 32768u + 11);
  EXPECT_EQ(rs[0].text.substr(32768), "<truncated>");
  EXPECT_EQ(rs[0].dict, "");

  // Too small even for the truncated text: dropped, nothing stored.
  alignas(8) static char tiny[64];
  log_buf = tiny;
  log_buf_len = sizeof(tiny);
  place_empty_ring(32);
  // A quarter of 64 is 16, which with the 11-character note and the header makes 43 bytes, or 48
  // when aligned. Only 32 are free on either side of the offset, so printk gives up and returns 0.
  EXPECT_EQ(printk("%s\n", s.c_str()), 0);
  EXPECT_EQ(ring_next_seq, 0u);
  // SetUp resets the positions but not the buffer, so the normal ring is put back here for the
  // tests that follow.
  log_buf = saved_buf;
  log_buf_len = saved_len;
  place_empty_ring(0);
}

// ---- Rendering ---------------------------------------------------------------------

TEST_F(Printk, RenderingWithTimeAndSyslogPrefix) {
  host::sched_clock_ns = 3456789123ull;
  printk(KERN_INFO "one\ntwo\n");
  const printk_log *msg = log_from_idx(0);
  char buf[128];

  printk_time = true;
  // Both lines lie in one record, yet each gets the prefix and the time. 3456789123 ns is shown as
  // 3.456789, cut to microseconds.
  size_t n = msg_print_text(msg, true, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n), "<6>[    3.456789] one\n<6>[    3.456789] two\n");
  // Without a buffer the function just measures, and the result must agree with what it really
  // writes.
  EXPECT_EQ(msg_print_text(msg, true, nullptr, 0), n);

  printk_time = false;
  n = msg_print_text(msg, false, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n), "one\ntwo\n");
  // A line that does not fit is left out whole.
  EXPECT_EQ(msg_print_text(msg, false, buf, 8), 4u);

  // Syslog prefixes are measured by their digits.
  printk_emit(23, 7, nullptr, 0, "x\n");  // 23 * 8 + 7 = 191
  // The last record has a one-character text and so takes 24 bytes: 16 + 1, rounded up. The length
  // is "<191>" with 5 characters plus the text and its newline.
  EXPECT_EQ(msg_print_text(log_from_idx(ring_next_idx - 24), true, nullptr, 0), 5u + 2);
}

TEST_F(Printk, ExtendedForm) {
  host::sched_clock_ns = 3456789000ull;
  static const char dict[] = "A=1\0B=\\2";
  printk_emit(0, 6, dict, sizeof(dict) - 1, "x\\\ty");
  const printk_log *msg = log_from_idx(0);
  char buf[256];
  size_t n = msg_print_ext_header(buf, sizeof(buf), msg, 12);
  n += msg_print_ext_body(buf + n, sizeof(buf) - n, log_dict(msg), msg->dict_len, log_text(msg), msg->text_len);
  // The header has facility and level as one number, the sequence number passed in, the time in
  // microseconds and "-" for a record that is no continuation. Dictionary entries follow on lines
  // of their own after a space; the backslash becomes \x5c and the tab \x09.
  EXPECT_EQ(std::string(buf, n), "6,12,3456789,-;x\\x5c\\x09y\n A=1\n B=\\x5c2\n");
  // DEL is not printable: escaped like the control characters; '~' is kept.
  n = msg_print_ext_body(buf, sizeof(buf), nullptr, 0, "~\x7f", 2);
  EXPECT_EQ(std::string(buf, n), "~\\x7f\n");
  // Bounded: the escapes are cut, never overflow.
  n = msg_print_ext_body(buf, 3, nullptr, 0, "\\\\", 2);
  EXPECT_LE(n, 3u);
}

// ---- Consoles ---------------------------------------------------------------------

TEST_F(Printk, ConsoleGetsRenderedLinesFilteredByLevel) {
  test_console tc;
  make_console(&tc, "ttyS", console_flag_replay, true);
  register_console(&tc.con);
  // The notice about the registration reaches the new console too. Without a "console=" entry the
  // index -1 has become 0.
  EXPECT_EQ(tc.out, "console [ttyS0] enabled\n");
  EXPECT_TRUE(tc.con.flags & console_flag_preferred);
  EXPECT_EQ(console_drivers, &tc.con);

  tc.out.clear();
  // Levels are compared by number: 3 is below 4 and is shown, 6 is not. The filtered record stays
  // in the ring.
  console_loglevel = 4;
  printk(KERN_INFO "quiet\n");
  printk(KERN_ERR "loud\n");
  EXPECT_EQ(tc.out, "loud\n");
  ignore_loglevel = true;
  printk(KERN_DEBUG "debug\n");
  EXPECT_EQ(tc.out, "loud\ndebug\n");
  ignore_loglevel = false;

  tc.out.clear();
  printk_time = true;
  host::sched_clock_ns = 12000001000ull;
  printk(KERN_ERR "a\nb\n");
  EXPECT_EQ(tc.out, "[   12.000001] a\n[   12.000001] b\n");

  EXPECT_EQ(unregister_console(&tc.con), 0);
  // The second call no longer finds the console in the list and says so with 1.
  EXPECT_EQ(unregister_console(&tc.con), 1);
  EXPECT_EQ(console_drivers, nullptr);
}

TEST_F(Printk, ReplayGoesOnlyToTheNewConsole) {
  printk(KERN_ERR "early 1\n");
  printk(KERN_ERR "early 2\n");
  test_console a, b;
  make_console(&a, "ttyS", console_flag_replay, true);
  register_console(&a.con);
  EXPECT_EQ(a.out, "early 1\nearly 2\nconsole [ttyS0] enabled\n");

  // A console not named anywhere registers only when its driver enabled it.
  make_console(&b, "netcon", console_flag_replay | console_flag_enabled, false);
  b.con.index = 0;
  // Cleared so that the check below sees just what the first console gets while the second one is
  // being added.
  a.out.clear();
  register_console(&b.con);
  // The replay starts at the oldest record, so the second console also gets the notice about the
  // first. Until the ring has caught up, the old records go to the new console alone.
  EXPECT_EQ(b.out, "early 1\nearly 2\nconsole [ttyS0] enabled\nconsole [netcon0] enabled\n");
  EXPECT_EQ(a.out, "console [netcon0] enabled\n");
  EXPECT_EQ(console_drivers, &a.con) << "the preferred console stays first";
  EXPECT_EQ(a.con.next, &b.con);

  unregister_console(&b.con);
  unregister_console(&a.con);
}

TEST_F(Printk, DroppedMessagesAreCountedOnTheConsole) {
  test_console tc;
  make_console(&tc, "ttyS", 0, true);
  register_console(&tc.con);
  tc.out.clear();

  // While another holder keeps the lock, printk only stores.
  console_lock();
  u64 n = 0;
  // The console's position stands still while the lock is held. The loop runs until at least 500
  // unread records are overwritten; one store may drop two at once, so 501 is possible as well.
  while (ring_first_seq < console_next_seq + 500)
    printk(KERN_ERR "%0100llu\n", static_cast<unsigned long long>(n++));
  EXPECT_EQ(tc.out, "");
  unsigned dropped = static_cast<unsigned>(ring_first_seq - console_next_seq);
  EXPECT_GE(dropped, 500u);
  EXPECT_LE(dropped, 501u);
  console_unlock();

  // Loop record k has sequence number k + 1.
  char expect[160];
  // Record 0 is the notice that ttyS0 was enabled, which shifts the loop's numbers by one. The
  // loss report has no newline and shares its line with the oldest record that survived.
  snprintf(expect, sizeof(expect), "** %u printk messages dropped ** %0100llu\n", dropped,
           static_cast<unsigned long long>(ring_first_seq - 1));
  ASSERT_GT(tc.out.size(), zavik::strlen(expect));
  EXPECT_EQ(tc.out.substr(0, zavik::strlen(expect)), expect);
  EXPECT_EQ(console_next_seq, ring_next_seq);
  unregister_console(&tc.con);
}

TEST_F(Printk, RegistrationRules) {
  // Without a device nothing is preferred; the first with one becomes it.
  test_console plain, tty;
  make_console(&plain, "plain", 0, false);
  register_console(&plain.con);
  // As long as no console was chosen on the command line, one without a device is enabled as well,
  // but it does not become the preferred one.
  EXPECT_TRUE(plain.con.flags & console_flag_enabled);
  EXPECT_FALSE(plain.con.flags & console_flag_preferred);
  EXPECT_EQ(plain.setup_calls, 1);
  EXPECT_EQ(plain.setup_options, "(none)");

  make_console(&tty, "ttyS", 0, true);
  register_console(&tty.con);
  EXPECT_TRUE(tty.con.flags & console_flag_preferred);
  // The preferred console goes to the head of the list, ahead of the one registered earlier.
  EXPECT_EQ(console_drivers, &tty.con);

  // The same console twice: one warning, nothing changes.
  register_console(&tty.con);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "console 'ttyS0' already registered\n");
  EXPECT_EQ(console_drivers, &tty.con);
  EXPECT_EQ(tty.con.next, &plain.con);
  EXPECT_EQ(plain.con.next, nullptr);

  // A boot console after a real one is refused.
  test_console late;
  make_console(&late, "early", console_flag_boot, false);
  host::reset_printk();
  register_console(&late.con);
  // The refusal comes before an index is assigned, so -1 is printed right after the name.
  EXPECT_STREQ(host::printk_messages.text, KERN_INFO "Too late to register bootconsole early-1\n");
  EXPECT_FALSE(late.con.flags & console_flag_enabled);

  // Removing the preferred console hands the flag to the new head.
  unregister_console(&tty.con);
  // This happens although "plain" has no device: once the old head is gone, being first in the
  // list is what counts.
  EXPECT_TRUE(plain.con.flags & console_flag_preferred);
  EXPECT_FALSE(tty.con.flags & console_flag_enabled);
  unregister_console(&plain.con);
}

TEST_F(Printk, CommandLineChoosesTheConsole) {
  // A writable array that lasts until the end of the test: parsing cuts the string up, and the
  // entry's options point into it.
  char opt[] = "ttyS1,115200";
  EXPECT_EQ(console_setup(opt), 1);
  EXPECT_EQ(console_set_on_cmdline, 1);

  // The named console takes the entry's index, and setup gets its options.
  test_console other, tty;
  make_console(&other, "lcd", 0, true);
  register_console(&other.con);
  EXPECT_FALSE(other.con.flags & console_flag_enabled) << "not named on the command line";
  EXPECT_EQ(console_drivers, nullptr);

  make_console(&tty, "ttyS", console_flag_replay, true);
  // A nonzero result from setup stands for hardware that is not there. The console must then be
  // neither enabled nor linked into the list.
  tty.setup_result = 1;
  register_console(&tty.con);
  EXPECT_FALSE(tty.con.flags & console_flag_enabled) << "setup refused";
  EXPECT_EQ(console_drivers, nullptr);

  tty.setup_result = 0;
  // Back to "not chosen", so that the second attempt again has to take index 1 from the table.
  tty.con.index = -1;
  register_console(&tty.con);
  EXPECT_EQ(tty.con.index, 1);
  EXPECT_EQ(tty.setup_options, "115200");
  EXPECT_TRUE(tty.con.flags & console_flag_preferred);
  EXPECT_EQ(console_drivers, &tty.con);
  unregister_console(&tty.con);
}

TEST_F(Printk, ConsoleOptionParsing) {
  // A value that starts with a digit names a serial port, so "1" means ttyS1. Without digits the
  // index is 0. A name keeps at most 15 characters, as the 26-letter one shows.
  struct {
    const char *value;
    const char *name;
    int index;
    const char *options;
  } cases[] = {
      {"ttyS0,115200n8", "ttyS", 0, "115200n8"},
      {"1", "ttyS", 1, nullptr},
      {"3,9600", "ttyS", 3, "9600"},
      {"ttyUSB12", "ttyUSB", 12, nullptr},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno", 0, nullptr},
      {"netcon", "netcon", 0, nullptr},
  };
  // The options stay in the command line, so each value keeps its own buffer.
  static char values[8][32];
  int i = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.value);
    char *v = values[i];
    zavik::strlcpy(v, c.value, sizeof(values[i]));
    // The result 1 says that the option was handled. The values all differ, so case i fills entry
    // i and becomes the chosen one.
    EXPECT_EQ(console_setup(v), 1);
    EXPECT_STREQ(console_option_table[i].name, c.name);
    EXPECT_EQ(console_option_table[i].index, c.index);
    if (c.options)
      EXPECT_STREQ(console_option_table[i].options, c.options);
    else
      EXPECT_EQ(console_option_table[i].options, nullptr);
    EXPECT_EQ(chosen_console_entry, i);
    i++;
  }

  // An empty value is ignored; a known name and index selects its entry again.
  char empty[] = "";
  EXPECT_EQ(console_setup(empty), 1);
  char again[] = "ttyS1";
  // The second case, "1", already made entry 1 for ttyS1. It is selected again and no new entry is
  // used.
  EXPECT_EQ(console_setup(again), 1);
  EXPECT_EQ(chosen_console_entry, 1);
  char zero[] = "0";
  EXPECT_EQ(console_setup(zero), 1);
  EXPECT_EQ(chosen_console_entry, 0) << "0 names ttyS0";

  // The table holds 8; further options are ignored but still handled.
  char seventh[] = "ttyS7", eighth[] = "ttyS8", ninth[] = "ttyS9";
  // The six cases filled entries 0-5. ttyS7 and ttyS8 take 6 and 7, and ttyS9 finds the table
  // full, so the choice stays at 7.
  EXPECT_EQ(console_setup(seventh), 1);
  EXPECT_EQ(console_setup(eighth), 1);
  EXPECT_EQ(chosen_console_entry, 7);
  EXPECT_EQ(console_setup(ninth), 1);
  EXPECT_EQ(chosen_console_entry, 7);
  // The direct call reports the full table, which console_setup hides from the command-line
  // parser.
  EXPECT_EQ(add_preferred_console("ttyS", 9, nullptr), -E2BIG);
}

TEST_F(Printk, BootConsoleHandOver) {
  printk(KERN_ERR "banner\n");
  test_console boot, tty;
  make_console(&boot, "early", console_flag_replay | console_flag_boot, false);
  register_console(&boot.con);
  EXPECT_EQ(boot.out, "banner\nbootconsole [early0] enabled\n");

  printk(KERN_ERR "middle\n");
  make_console(&tty, "ttyS", console_flag_replay, true);
  register_console(&tty.con);
  // The real console does not replay what the boot console showed.
  EXPECT_EQ(tty.out, "console [ttyS0] enabled\nbootconsole [early0] disabled\n");
  // The boot console is removed last: it still shows the new console's notice and the one about
  // its own end.
  EXPECT_EQ(boot.out,
            "banner\nbootconsole [early0] enabled\nmiddle\nconsole [ttyS0] enabled\n"
            "bootconsole [early0] disabled\n");
  EXPECT_EQ(console_drivers, &tty.con);
  EXPECT_EQ(tty.con.next, nullptr);
  // Registering ttyS already took the boot console off the list, so one call is enough to clean
  // up.
  unregister_console(&tty.con);
}

TEST_F(Printk, KeepBootconAndNamedConsoleSkipsTheBootConsole) {
  EXPECT_EQ(keep_bootcon_setup(nullptr), 0);
  test_console boot, tty;
  make_console(&boot, "early", console_flag_replay | console_flag_boot, false);
  register_console(&boot.con);
  make_console(&tty, "ttyS", console_flag_replay, true);
  register_console(&tty.con);
  EXPECT_EQ(tty.con.next, &boot.con) << "keep_bootcon keeps the boot console";
  unregister_console(&tty.con);
  unregister_console(&boot.con);

  // With console=ttyS0 the boot console is not enabled at all, and the real
  // one shows every message once.
  SetUp();
  // Registrations before this point have filled both strings, and neither SetUp nor make_console
  // empties them.
  boot.out.clear();
  tty.out.clear();
  char opt[] = "ttyS0,115200";
  console_setup(opt);
  printk(KERN_ERR "banner\n");
  make_console(&boot, "early", console_flag_replay | console_flag_boot, false);
  register_console(&boot.con);
  // Since the boot console was passed over, nobody has shown "banner" yet. That is why the real
  // console may replay it without repeating anything.
  EXPECT_EQ(boot.out, "");
  EXPECT_EQ(console_drivers, nullptr);
  make_console(&tty, "ttyS", console_flag_replay, true);
  register_console(&tty.con);
  EXPECT_EQ(tty.out, "banner\nconsole [ttyS0] enabled\n");
  unregister_console(&tty.con);
}

TEST_F(Printk, ExtendedConsole) {
  test_console ext;
  make_console(&ext, "netcon", console_flag_extended, false);
  register_console(&ext.con);
  // While this count is above zero, each fragment becomes a record at once, since extended
  // consoles receive records and not assembled lines.
  EXPECT_EQ(nr_ext_console_drivers, 1);
  ext.out.clear();
  host::sched_clock_ns = 5000;
  printk(KERN_ERR "part");  // no fragments are assembled now
  printk(KERN_CONT "ial\n");
  // Registration left two records, so "part" has sequence number 2; 5000 ns are 5 microseconds.
  // The second fragment carries no level and gets the default 4, with "c" marking it as a
  // continuation.
  EXPECT_EQ(ext.out, "3,2,5,-;part\n4,3,5,c;ial\n");
  unregister_console(&ext.con);
  EXPECT_EQ(nr_ext_console_drivers, 0);
}

TEST_F(Printk, SuspendHoldsOutputUntilResume) {
  test_console tc;
  make_console(&tc, "ttyS", 0, true);
  register_console(&tc.con);
  tc.out.clear();
  suspend_console();
  // The notice is written before the output stops, otherwise it would not be seen until the
  // resume.
  EXPECT_EQ(tc.out, "Suspending console(s) (use no_console_suspend to debug)\n");
  printk(KERN_ERR "held\n");
  // While suspended, even an attempt to take the lock reports failure. printk then stores the
  // message, and resume_console prints it.
  EXPECT_EQ(console_trylock(), 0);
  resume_console();
  EXPECT_EQ(tc.out, "Suspending console(s) (use no_console_suspend to debug)\nheld\n");
  unregister_console(&tc.con);
}

// ---- Deferred output and the safe buffers ------------------------------------------

TEST_F(Printk, DeferredOutputWaitsForInterruptWork) {
  test_console tc;
  make_console(&tc, "ttyS", 0, true);
  register_console(&tc.con);
  tc.out.clear();
  // Held back so the test can look at the time between storing the message and printing it.
  host::lazy_irq_work_at_once = false;
  printk_deferred(KERN_ERR "later\n");
  EXPECT_EQ(tc.out, "");
  // Exactly one record is stored and not yet printed.
  EXPECT_EQ(ring_next_seq - 1, console_next_seq);
  EXPECT_GE(host::run_irq_work(), 1u);
  EXPECT_EQ(tc.out, "later\n");
  unregister_console(&tc.con);
}

TEST_F(Printk, SafeSectionMessagesAreReplayed) {
  host::lazy_irq_work_at_once = false;
  {
    printk_safe_guard safe;
    // One call carries two lines with their own levels. The second has no newline, so the text of
    // the next call joins it; the flush splits the buffer into records again and completes the
    // last line.
    printk(KERN_ERR "first\n" KERN_INFO "second");
    printk(" more");
  }
  EXPECT_EQ(ring_next_seq, 0u) << "nothing reaches the ring from a safe section";
  host::run_irq_work();
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].text, "first");
  EXPECT_EQ(rs[0].level, 3u);
  EXPECT_EQ(rs[1].text, "second more");
  EXPECT_EQ(rs[1].level, 6u);
  EXPECT_TRUE(rs[1].flags & record_flag_newline);

  // A full buffer counts what it loses and reports it after the flush.
  {
    printk_safe_guard safe;
    std::string line(99, 'x');
    // Of the 90 messages with 100 bytes each the buffer takes 82. The other 8 are counted, and
    // their number is reported as one more record.
    for (int i = 0; i < 90; i++)
      printk("%s\n", line.c_str());
  }
  host::run_irq_work();
  rs = records();
  EXPECT_EQ(rs.back().text, "Lost 8 message(s)!");
  // Two records from the first section, the 82 that fitted and the report.
  EXPECT_EQ(rs.size(), 2u + 82 + 1);
}

TEST_F(Printk, NmiContextUsesItsOwnBuffer) {
  host::lazy_irq_work_at_once = false;
  printk_nmi_enter();
  printk(KERN_WARNING "from nmi\n");
  // Within the direct section a message goes to the ring even though the NMI has not ended, so
  // "direct" overtakes the message printed before it. The sections are left in reverse order.
  printk_nmi_direct_enter();
  printk(KERN_WARNING "direct\n");
  printk_nmi_direct_exit();
  printk_nmi_exit();
  std::vector<record> rs = records();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].text, "direct");
  // The first message waited in the NMI buffer until this work moved it into the ring.
  host::run_irq_work();
  rs = records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].text, "from nmi");
}

// ---- Options ---------------------------------------------------------------------------

TEST_F(Printk, LogBufLenOption) {
  printk(KERN_ERR "kept\n");
  // Sizes are rounded up to a power of two: 100k becomes 131072, the size already in use, so no
  // new buffer is allocated.
  char small[] = "100k";
  EXPECT_EQ(log_buf_len_setup(small), 0);
  setup_log_buf(0);
  EXPECT_EQ(log_buf_len, 131072u) << "not larger than the default";
  EXPECT_EQ(log_buf_len_setup(nullptr), -EINVAL);

  char *saved = log_buf;
  char larger[] = "200k";
  // 200k is rounded up to 262144, which is larger, so setup_log_buf allocates a new ring and
  // copies the old one into it.
  EXPECT_EQ(log_buf_len_setup(larger), 0);
  host::reset_printk();
  setup_log_buf(0);
  EXPECT_EQ(log_buf_len, 262144u);
  EXPECT_NE(log_buf, saved);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(log_buf) % 8, 0u);
  // The record was stored in the old buffer and is found at the same offset in the new one.
  EXPECT_EQ(records().front().text, "kept");
  // The free size refers to the old ring: 131072 less the 24 bytes of "kept", which are 16 + 4
  // rounded up.
  EXPECT_STREQ(host::printk_messages.text,
               KERN_INFO "log_buf_len: 262144 bytes\n" KERN_INFO "early log buf free: 131048(99%)\n");

  // Back to the static ring: a failed allocation keeps it.
  zavik::memcpy(saved, log_buf, 131072);
  log_buf = saved;
  log_buf_len = 131072;
  // Above the limit the request is lowered to 2G, which is the size named in the second message.
  char huge[] = "3G";
  host::reset_printk();
  EXPECT_EQ(log_buf_len_setup(huge), 0);
  // Makes the next boot-time allocation fail. The old ring must then stay in place with its size
  // and contents.
  host::bootmem_fail_nth(1);
  setup_log_buf(0);
  EXPECT_EQ(log_buf, saved);
  EXPECT_STREQ(host::printk_messages.text, KERN_ERR "log_buf over 2G is not supported.\n" KERN_ERR
                                                    "log_buf_len: 2147483648 bytes not available\n");
}

TEST_F(Printk, EarlyPrintkWritesStraightToTheEarlyConsole) {
  early_printk("nobody %d\n", 1);  // no early console: nothing happens
  test_console tc;
  make_console(&tc, "early", console_flag_boot, false);
  // Set directly, without registering, because this path goes to the console's write function
  // without the console list or the ring.
  early_console = &tc.con;
  early_printk("straight %d\n", 2);
  EXPECT_EQ(tc.out, "straight 2\n");
  EXPECT_EQ(ring_next_seq, 0u) << "the log is not involved";
  // The console is a local of this test, so the global pointer must not outlive it.
  early_console = nullptr;
}

TEST_F(Printk, TimedRatelimit) {
  unsigned long saved = 0;
  jiffies = 1000;
  // 100 ms are 10 ticks here. A saved time of 0 means there was no earlier message, so the first
  // call passes and stores the current tick.
  EXPECT_TRUE(printk_timed_ratelimit(&saved, 100));  // 10 ticks
  EXPECT_EQ(saved, 1000u);
  jiffies = 1010;
  // Exactly 10 ticks later is still too early; 1011 is the first tick that passes. A refused call
  // leaves the saved time alone, so repeated attempts do not extend the wait.
  EXPECT_FALSE(printk_timed_ratelimit(&saved, 100));
  jiffies = 1011;
  EXPECT_TRUE(printk_timed_ratelimit(&saved, 100));
  EXPECT_EQ(saved, 1011u);
}

TEST_F(Printk, PrintkParametersAreInTheTable) {
  for (const char *name : {"printk.time", "printk.ignore_loglevel", "printk.console_suspend"}) {
    const kernel_param *kp = nullptr;
    // The parameters form an array bounded by two symbols, so the registration is checked by
    // walking it from one to the other.
    for (const kernel_param *p = __start___param; p < __stop___param; p++)
      if (zavik::strcmp(p->name, name) == 0)
        kp = p;
    ASSERT_NE(kp, nullptr) << name;
    EXPECT_EQ(kp->ops, &param_ops_bool);
  }
  // Writable because parse_args splits the string in place. A boolean named without a value counts
  // as set, which the first option tests.
  char args[] = "printk.time printk.ignore_loglevel=1";
  // A null result means that the whole string was accepted; otherwise it would point to the part
  // that failed.
  EXPECT_EQ(parse_args("Booting kernel", args, __start___param, NR_BUILTIN_PARAMS, -1, -1, nullptr, nullptr),
            nullptr);
  EXPECT_TRUE(printk_time);
  EXPECT_TRUE(ignore_loglevel);
}

}  // namespace
