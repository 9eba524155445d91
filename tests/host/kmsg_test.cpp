// The log readers on the real ring: /dev/kmsg records, writes, modes and
// positions; the syslog actions; and dump clients walking the log.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kmsg_dump.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/syslog.h>
#include <host/kservices.h>
#include <host/printk.h>
#include <host/task.h>

#include "../../kernel/printk/internal.h"

namespace zavik {

// The one answer capable() below gives for every capability number. SetUp puts it back to true,
// and a test clears it to reach the refused paths.
bool host_capable_syslog = true;
bool capable(int) { return host_capable_syslog; }
// What the sysctl string handler's file pulls in besides.
int suid_dumpable;
char core_pattern[128] = "core";
unsigned long get_taint() { return host::taint_mask; }
// One jiffy is 10 ms here, so the reverse conversion rounds up: 1 ms gives (1 + 9) / 10 = 1 jiffy
// and 11 ms gives 2, and a short wait does not shrink to none.
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }

namespace {

struct record {
  std::string text;
  unsigned level, facility;
};

// Records differ in length, so the index of the last one is found only by stepping from the
// oldest. The loop stops one short of ring_next_seq: with sequences 0 to 2 stored it steps twice
// and stands on 2. An empty ring has no record to stand on, so call this only after something was
// logged.
record newest() {
  u32 idx = ring_first_idx;
  for (u64 seq = ring_first_seq; seq + 1 < ring_next_seq; seq++)
    idx = log_next(idx);
  const printk_log *msg = log_from_idx(idx);
  return {std::string(log_text(msg), msg->text_len), msg->level(), msg->facility};
}

class Kmsg : public ::testing::Test {
 protected:
  // The ring and its readers' positions are globals shared by all tests. Sequence numbers and
  // indexes go back together, since an index is only meaningful for the sequence number it was
  // reached with.
  void SetUp() override {
    memset(log_buf, 0, log_buf_len);
    ring_first_seq = ring_next_seq = ring_clear_seq = syslog_read_seq = console_next_seq = 0;
    ring_first_idx = ring_next_idx = ring_clear_idx = syslog_read_idx = console_next_idx = 0;
    // Bytes already handed out of a half-read record. Left over from an earlier test, it would cut
    // the start off the first syslog read.
    syslog_read_partial = 0;
    cont.len = 0;
    // Without time stamps the syslog text is just the level prefix and the message, so tests can
    // compare and count it exactly.
    printk_time = false;
    console_printk[0] = 7;
    console_printk[1] = 4;
    console_printk[2] = 1;
    saved_console_loglevel = -1;
    devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;
    strcpy(devkmsg_log_str, "ratelimit");
    dmesg_restrict = 1;
    host_capable_syslog = true;
    host::sched_clock_ns = 0;
    host::reset_printk();
  }
  // A null private_data marks a file with nothing to release. open() below starts every file that
  // way, so a failed open is skipped here.
  void TearDown() override {
    for (file &f : files_)
      if (f.private_data)
        kmsg_fops.release(nullptr, &f);
  }

  // The file lives in files_ and the caller gets a pointer into that vector. A failed open only
  // records a test failure, and the pointer is returned all the same.
  file *open(u32 flags = 0x80 /* non-blocking */) {
    files_.emplace_back();
    file *f = &files_.back();
    f->f_flags = flags;
    f->private_data = nullptr;
    EXPECT_EQ(kmsg_fops.open(nullptr, f), 0);
    return f;
  }
  // On an error or an empty read *out keeps its old text, so callers check the returned count
  // before they look at the string.
  static ssize_t read(file *f, std::string *out, size_t room = 8192) {
    std::vector<char> buf(room);
    ssize_t n = kmsg_fops.read(f, buf.data(), room, nullptr);
    if (n > 0)
      out->assign(buf.data(), static_cast<size_t>(n));
    return n;
  }
  static ssize_t write(file *f, const std::string &s) {
    return kmsg_fops.write(f, s.data(), s.size(), nullptr);
  }
  // do_syslog is told of room bytes only; the spare byte keeps the buffer non-empty when room is
  // 0. A negative result fails the test and comes back as an empty string.
  static std::string syslog(int action, int room) {
    std::vector<char> buf(room + 1);
    int n = do_syslog(action, buf.data(), room, SYSLOG_FROM_READER);
    EXPECT_GE(n, 0);
    return std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Enough big records to push the first few out of the ring.
  static void overflow_ring() {
    // With a ring of 131072 bytes this logs 262144 / 900 = 291 records, whose text alone is nearly
    // twice the ring.
    std::string big(900, 'z');
    for (u32 i = 0; i < 2 * log_buf_len / 900; i++)
      printk("%s\n", big.c_str());
  }

  std::vector<file> files_ = std::vector<file>();

 public:
  // open() returns pointers into the vector, so it must not reallocate. A test that opens more
  // than 16 files would leave the earlier pointers dangling.
  Kmsg() { files_.reserve(16); }
};

// ---- /dev/kmsg -----------------------------------------------------------------

TEST_F(Kmsg, ReadsOneRecordPerCallInTheStructuredForm) {
  // Starting at 12 shows that the number in each record is the ring's sequence number, not a count
  // kept by the reader.
  ring_first_seq = ring_next_seq = ring_clear_seq = 12;
  host::sched_clock_ns = 3456789123ull;
  printk(KERN_INFO "x\n");
  host::sched_clock_ns = 4000000000ull;
  printk(KERN_ERR "a\\b\tc\n");
  // The dictionary holds a NUL between its pairs, so its length is passed: 3 + 1 + 3 = 7. Each
  // pair comes out as a line of its own, led by a space.
  printk_emit(0, 5, "K=v\0L=w", 7, "d\n");

  file *f = open();
  std::string got;
  // The leading number is facility * 8 + level, here 0 * 8 + 6. The time is in microseconds with
  // the rest cut off: 3456789123 ns gives 3456789.
  ASSERT_EQ(read(f, &got), 17);
  EXPECT_EQ(got, "6,12,3456789,-;x\n");
  ASSERT_GT(read(f, &got), 0);
  // The backslash is escaped as well as the tab; otherwise a logged "\x09" could not be told from
  // an escaped tab.
  EXPECT_EQ(got, "3,13,4000000,-;a\\x5cb\\x09c\n");
  ASSERT_GT(read(f, &got), 0);
  EXPECT_EQ(got, "5,14,4000000,-;d\n K=v\n L=w\n");
  // Past the last record a non-blocking file gets an error instead of sleeping.
  EXPECT_EQ(read(f, &got), -EAGAIN);
}

TEST_F(Kmsg, ReaderBehindTheRingGetsEpipeOnceThenTheOldest) {
  printk("first\n");
  // Opened before the overflow, so the file's position stays at record 0 while the ring drops it.
  file *f = open();
  overflow_ring();
  ASSERT_GT(ring_first_seq, 0u);
  std::string got;
  // The failed read also moves the file to the oldest record left, which is why the next one
  // succeeds.
  EXPECT_EQ(read(f, &got), -EPIPE);
  ASSERT_GT(read(f, &got), 0);
  EXPECT_EQ(got.substr(0, got.find(';')), "4," + std::to_string(ring_first_seq) + ",0,-");
  ASSERT_GT(read(f, &got), 0);  // and on from there, without a second error

  // syslog's read position skips to the oldest record without a word.
  std::string text = syslog(SYSLOG_ACTION_READ, 1000);
  // One record takes 3 + 900 + 1 = 904 of the 1000 bytes. The next does not fit in the remaining
  // 96, so the position advances by one only.
  EXPECT_EQ(text, "<4>" + std::string(900, 'z') + "\n");
  EXPECT_EQ(syslog_read_seq, ring_first_seq + 1);
}

TEST_F(Kmsg, ShortReadBufferLosesTheRecord) {
  printk("longer than eight\n");
  printk("next\n");
  file *f = open();
  std::string got;
  // The record needs 26 bytes in its structured form. The file has already moved past it when the
  // size is refused, so a retry with a larger buffer gets record 1.
  EXPECT_EQ(read(f, &got, 8), -EINVAL);
  ASSERT_GT(read(f, &got), 0);
  EXPECT_EQ(got, "4,1,0,-;next\n");
}

TEST_F(Kmsg, WritesTakeFacilityAndLevelFromThePrefix) {
  devkmsg_log = DEVKMSG_LOG_MASK_ON;
  file *f = open(0x1);
  // The prefix number is facility * 8 + level: 14 is 1 * 8 + 6 and 27 is 3 * 8 + 3. For 5 the
  // facility would be 0, and it is stored as 1.
  const struct {
    const char *line;
    const char *text;
    unsigned facility, level;
  } cases[] = {
      {"<14>hello\n", "hello", 1, 6},
      {"<5>five\n", "five", 1, 5},          // facility 0 is not user space's
      {"<zz>whole\n", "<zz>whole", 1, 4},   // no number: stored whole, default level
      {"<27>\0013marker\n", "\0013marker", 3, 3},  // level markers in the text are kept
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    // The count covers the whole line, prefix and newline included, though neither need be in the
    // stored text. A shorter count would make a writer send the rest again.
    EXPECT_EQ(write(f, line), static_cast<ssize_t>(line.size()));
    record r = newest();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.facility, c.facility);
    EXPECT_EQ(r.level, c.level);
  }
  // A line over the limit gets an error, not a short count.
  EXPECT_EQ(write(f, std::string(993, 'a')), -EINVAL);
}

TEST_F(Kmsg, RateLimitedWritesAreDroppedAndCountedOnRelease) {
  file *f = open(0x1);
  // The default mode lets a burst of ten through. The eleventh write also returns 5, so the loss
  // shows only in the ring's count and in the message on release.
  for (int i = 0; i < 11; i++)
    EXPECT_EQ(write(f, "line\n"), 5);
  EXPECT_EQ(ring_next_seq, 10u);
  host::set_current_comm("writer");
  // Empties the captured output so that the comparison below sees the release message alone.
  host::reset_printk();
  kmsg_fops.release(nullptr, f);
  // The octal escape ends after three digits, so this is the byte 1 followed by the character '4',
  // the level marker of a warning.
  EXPECT_STREQ(host::printk_messages.text, "\0014writer: 1 output lines suppressed due to ratelimiting\n");
}

TEST_F(Kmsg, OffModeRefusesOpensAndDiscardsWrites) {
  // Opened while the mode still allows it, because a write in off mode can only be tried on a file
  // that is already open.
  file *f = open(0x1);
  devkmsg_log = DEVKMSG_LOG_MASK_OFF;
  EXPECT_EQ(write(f, "gone\n"), 5);
  EXPECT_EQ(ring_next_seq, 0u);
  file g = {};
  EXPECT_EQ(kmsg_fops.open(nullptr, &g), -EPERM);
}

TEST_F(Kmsg, SeekOrigins) {
  printk("a\n");
  printk("b\n");
  // Clearing only moves the clear position to record 2. Records 0 and 1 stay in the ring, and the
  // seek to origin 0 below finds them.
  do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER);
  printk("c\n");
  file *f = open();
  std::string got;
  EXPECT_EQ(kmsg_fops.llseek(f, 0, 3), 0);  // the clear position
  ASSERT_GT(read(f, &got), 0);
  EXPECT_EQ(got, "4,2,0,-;c\n");
  EXPECT_EQ(kmsg_fops.llseek(f, 0, 0), 0);
  ASSERT_GT(read(f, &got), 0);
  EXPECT_EQ(got, "4,0,0,-;a\n");
  EXPECT_EQ(kmsg_fops.llseek(f, 0, 2), 0);
  EXPECT_EQ(read(f, &got), -EAGAIN);
  // Positions are records, not bytes, so any offset but 0 from the start is refused, as is the
  // current position as origin.
  EXPECT_EQ(kmsg_fops.llseek(f, 1, 0), -ESPIPE);
  EXPECT_EQ(kmsg_fops.llseek(f, 0, 1), -EINVAL);
}

TEST_F(Kmsg, ModeSysctlWantsTheWordAndOneByteMore) {
  sysctl_table t = {};
  t.procname = "printk_devkmsg";
  t.data = devkmsg_log_str;
  t.maxlen = DEVKMSG_STR_MAX_SIZE;
  t.proc_handler = devkmsg_sysctl_set_loglvl;
  // Acts as a write from position 0. The length goes in by pointer, so each call works on its own
  // copy, and the string's terminator is not counted in it.
  auto put = [&](const std::string &s) {
    size_t len = s.size();
    loff_t pos = 0;
    return devkmsg_sysctl_set_loglvl(&t, 1, const_cast<char *>(s.data()), &len, &pos);
  };
  // Two bytes are only the word itself; "on\n" has the extra byte. After a refusal both the string
  // and the mask must be unchanged, as they describe the same mode.
  EXPECT_EQ(put("on"), -EINVAL);
  EXPECT_STREQ(devkmsg_log_str, "ratelimit");
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_DEFAULT);
  EXPECT_EQ(put("bogus\n"), -EINVAL);
  EXPECT_STREQ(devkmsg_log_str, "ratelimit");
  EXPECT_EQ(put("on\n"), 0);
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_ON);
  EXPECT_STREQ(devkmsg_log_str, "on");

  // A mode from the command line is locked.
  char word[] = "off";
  // The result is 1 for a valid word and for junk alike, so only the mask tells whether the word
  // was taken.
  EXPECT_EQ(control_devkmsg(word), 1);
  EXPECT_STREQ(devkmsg_log_str, "off");
  EXPECT_EQ(put("on\n"), -EINVAL);
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_OFF | DEVKMSG_LOG_MASK_LOCK);
  char junk[] = "maybe";
  // This also removes the lock bit, so junk is tried on an unlocked mode.
  devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;
  EXPECT_EQ(control_devkmsg(junk), 1);
  EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_DEFAULT);
}

// ---- syslog ----------------------------------------------------------------------

TEST_F(Kmsg, SyslogConsoleActionsAndPermissions) {
  // Levels 1 to 8 are accepted. 0 and 9 are refused and leave the level at the 7 set before each
  // case.
  const struct {
    int len, result, level;
  } levels[] = {{0, -EINVAL, 7}, {9, -EINVAL, 7}, {1, 0, 1}, {8, 0, 8}};
  for (const auto &c : levels) {
    console_printk[0] = 7;
    EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, c.len, SYSLOG_FROM_READER), c.result) << c.len;
    EXPECT_EQ(console_loglevel, c.level) << c.len;
  }
  console_printk[2] = 3;  // a level below the minimum is raised to it
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(console_loglevel, 3);

  console_printk[0] = 6;
  // The first "off" saves 6 and drops to the minimum of 3. If the second saved again it would
  // store 3, and "on" could not bring 6 back.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(console_loglevel, 3);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(console_loglevel, 6);  // the level before the first "off"

  // Without the capability a direct caller is refused, but one coming through the proc file is
  // not. Lifting dmesg_restrict opens the size query to all, while clearing stays refused.
  host_capable_syslog = false;
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_PROC), 131072);
  dmesg_restrict = 0;
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER), 131072);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
  // Permission is checked before the action number, so an unknown action gives -EPERM first and
  // -EINVAL only to a capable caller.
  EXPECT_EQ(do_syslog(11, nullptr, 0, SYSLOG_FROM_READER), -EPERM);
  host_capable_syslog = true;
  EXPECT_EQ(do_syslog(11, nullptr, 0, SYSLOG_FROM_READER), -EINVAL);
  char b;
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, &b, -1, SYSLOG_FROM_READER), -EINVAL);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, nullptr, 4, SYSLOG_FROM_READER), -EINVAL);
}

TEST_F(Kmsg, SyslogReadReturnsPartsOfALongRecordAcrossCalls) {
  printk("abcdef\n");
  printk("gh\n");
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 16);  // "<4>abcdef\n<4>gh\n"
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 4), "<4>a");
  // 16 bytes less the 4 already read. For the proc source the next call counts records instead,
  // and the half-read one still counts.
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 12);
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
  // The rest of the first record fits, the second then does not.
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 10), "bcdef\n");
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ, 10), "<4>gh\n");
}

TEST_F(Kmsg, SyslogReadAllKeepsTheNewestThatFitAndClearHidesTheOld) {
  printk("one\n");
  printk("two\n");
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), "<4>one\n<4>two\n");
  // Together the records need 8 + 8 = 16 bytes. The oldest are left out until the rest fits, and
  // what remains is whole records.
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 10), "<4>two\n");
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ_CLEAR, 100), "<4>one\n<4>two\n");
  printk("three\n");
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), "<4>three\n");
  EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
  EXPECT_EQ(syslog(SYSLOG_ACTION_READ_ALL, 100), "");
  // /dev/kmsg readers still see everything.
  file *f = open();
  std::string got;
  ASSERT_GT(read(f, &got), 0);
  EXPECT_EQ(got, "4,0,0,-;one\n");
}

// ---- Dump clients ----------------------------------------------------------------

struct test_client {
  // The dump routine gets a pointer to this member only and finds the surrounding object with
  // container_of. The object must stay in place while registered, so tests unregister it before it
  // goes out of scope.
  kmsg_dump_client client;
  std::vector<int> reasons;
  std::vector<std::string> blocks;
  size_t block_size = 1000;
};

// Asks for blocks until the iterator reports that nothing is left. The false argument leaves out
// the level prefixes. Each block starts further back in the log than the one before.
void collect_blocks(kmsg_dump_client *c, kmsg_dump_reason reason) {
  test_client *tc = container_of(c, test_client, client);
  tc->reasons.push_back(reason);
  std::vector<char> buf(tc->block_size);
  size_t len;
  while (kmsg_dump_get_buffer(c, false, buf.data(), buf.size(), &len))
    tc->blocks.emplace_back(buf.data(), len);
}

TEST_F(Kmsg, DumpClientsGetTheReasonsTheyWantAndWalkBackwards) {
  test_client a = {}, b = {};
  a.client.dump = collect_blocks;
  b.client.dump = collect_blocks;
  // This client takes reasons up to an oops, so a panic reaches it and a restart does not. The
  // other keeps limit 0, the default, under which a restart arrives only while always_kmsg_dump is
  // set.
  b.client.reason_limit = KMSG_DUMP_OOPS;
  ASSERT_EQ(kmsg_dump_register(&a.client), 0);
  ASSERT_EQ(kmsg_dump_register(&b.client), 0);
  EXPECT_EQ(kmsg_dump_register(&a.client), -EBUSY);
  kmsg_dump_client none = {};
  EXPECT_EQ(kmsg_dump_register(&none), -EINVAL);

  printk("p\n");
  printk("q\n");
  printk("r\n");
  always_kmsg_dump = false;
  kmsg_dump(KMSG_DUMP_RESTART);
  EXPECT_TRUE(a.reasons.empty());
  always_kmsg_dump = true;
  kmsg_dump(KMSG_DUMP_RESTART);
  always_kmsg_dump = false;
  EXPECT_EQ(a.reasons, std::vector<int>{KMSG_DUMP_RESTART});
  EXPECT_TRUE(b.reasons.empty());  // above its limit

  a.blocks.clear();
  a.block_size = 11;  // "<4>q\n<4>r\n" is 10 bytes: two records a block
  kmsg_dump(KMSG_DUMP_PANIC);
  // The newest block comes first, but within a block the records run from old to new.
  EXPECT_EQ(a.blocks, (std::vector<std::string>{"q\nr\n", "p\n"}));
  EXPECT_EQ(b.blocks, (std::vector<std::string>{"p\nq\nr\n"}));

  // Outside a dump the iterators refuse.
  size_t len = 7;
  char line[16];
  // len starts at 7, so the 0 shows that a refused call still writes it.
  EXPECT_FALSE(kmsg_dump_get_line(&a.client, false, line, sizeof(line), &len));
  EXPECT_EQ(len, 0u);

  EXPECT_EQ(kmsg_dump_unregister(&a.client), 0);
  EXPECT_EQ(kmsg_dump_unregister(&a.client), -EINVAL);
  EXPECT_EQ(kmsg_dump_unregister(&b.client), 0);
}

// The true argument keeps the level prefix. Lines come one record per call, oldest first, unlike
// the blocks above.
void collect_lines(kmsg_dump_client *c, kmsg_dump_reason) {
  test_client *tc = container_of(c, test_client, client);
  char line[64];
  size_t len;
  while (kmsg_dump_get_line(c, true, line, sizeof(line), &len))
    tc->blocks.emplace_back(line, len);
}

TEST_F(Kmsg, DumpLinesStartAtTheOldestKeptRecord) {
  printk("cleared\n");
  do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER);
  printk(KERN_ERR "kept\n");
  printk("also\n");
  test_client a = {};
  a.client.dump = collect_lines;
  ASSERT_EQ(kmsg_dump_register(&a.client), 0);
  kmsg_dump(KMSG_DUMP_OOPS);
  EXPECT_EQ(a.blocks, (std::vector<std::string>{"<3>kept\n", "<4>also\n"}));
  EXPECT_EQ(kmsg_dump_unregister(&a.client), 0);
}

}  // namespace

}  // namespace zavik
