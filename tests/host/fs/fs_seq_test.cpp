// Sequential files and the file-system type registry on the host: reads in
// chunks and across records larger than a page, seeks, skipped records, the
// output helpers' overflow rules and the /proc/filesystems text.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/module.h>
#include <host/printk.h>
#include <host/uaccess.h>
#include <string>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/seq_file.h>

using namespace zavik;

namespace {

// A provider of records 0..n-1; record i prints lens[i] bytes of 'a' + i
// followed by a newline, or is skipped when skip[i].
struct records {
  int n;
  size_t lens[8];
  bool skip[8];
  int starts, stops;
};

records *recs(seq_file *m) { return static_cast<records *>(m->private_data); }

// Encodes record i as the pointer value i + 1, because record 0 as a plain number would be a null
// pointer, which ends the walk. With n = 4, position 0 gives 1, position 3 gives 4 and position 4
// gives nullptr.
void *rec_at(seq_file *m, loff_t pos) {
  return pos < recs(m)->n ? reinterpret_cast<void *>(static_cast<intptr_t>(pos + 1)) : nullptr;
}
// Counts the call even when the position is past the last record and nothing is returned, so that
// starts can be compared with stops, which rec_stop counts whatever it is handed.
void *rec_start(seq_file *m, loff_t *pos) {
  recs(m)->starts++;
  return rec_at(m, *pos);
}
void rec_stop(seq_file *m, void *) { recs(m)->stops++; }
// The position moves before the lookup, so it also advances on the call that finds no further
// record.
void *rec_next(seq_file *m, void *, loff_t *pos) { return rec_at(m, ++*pos); }
// Undoes the + 1 of rec_at to get the index. A skipped record still writes its whole text before
// returning SEQ_SKIP, so the tests also show that text already in the buffer is dropped.
int rec_show(seq_file *m, void *v) {
  int i = static_cast<int>(reinterpret_cast<intptr_t>(v)) - 1;
  std::string s(recs(m)->lens[i], static_cast<char>('a' + i));
  seq_puts(m, s.c_str());
  seq_putc(m, '\n');
  return recs(m)->skip[i] ? SEQ_SKIP : 0;
}

constexpr seq_operations rec_ops = {.start = rec_start, .stop = rec_stop, .next = rec_next, .show = rec_show};

// Builds the text straight from the record table, without the sequential file, as an independent
// reference for read_all.
std::string expected(const records &r) {
  std::string s;
  for (int i = 0; i < r.n; i++)
    if (!r.skip[i])
      s += std::string(r.lens[i], static_cast<char>('a' + i)) + "\n";
  return s;
}

class SeqFile : public ::testing::Test {
 protected:
  // Can be called again within a test once the earlier seq_file is released. The provider is
  // attached only after seq_open, since m() finds the seq_file that seq_open stores in the file.
  // FMODE_PWRITE goes in set so that the last check can see it cleared.
  void open(records *r) {
    f = file{};
    f.f_mode = FMODE_READ | FMODE_PREAD | FMODE_PWRITE;
    ASSERT_EQ(seq_open(&f, &rec_ops), 0);
    m()->private_data = r;
    EXPECT_FALSE(f.f_mode & FMODE_PWRITE);
  }
  seq_file *m() { return static_cast<seq_file *>(f.private_data); }
  // Reads on through f.f_pos until a call returns zero or an error. The check after the loop tells
  // the two apart, so a failing read is not taken for the end of the file.
  std::string read_all(size_t chunk) {
    std::string out;
    std::string buf(chunk, 0);
    ssize_t n;
    while ((n = seq_read(&f, buf.data(), chunk, &f.f_pos)) > 0)
      out.append(buf.data(), n);
    EXPECT_EQ(n, 0);
    return out;
  }
  void TearDown() override {
    // A test that releases the file itself must set private_data to null, or it would be released
    // a second time here.
    if (f.private_data)
      seq_release(nullptr, &f);
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  // Taken when the fixture is built, before any open, so TearDown can demand that each allocation
  // made by the test is gone.
  long live = host::kmalloc_live();
  file f{};
};

TEST_F(SeqFile, ChunkedReadsMatchOneBigRead) {
  // Records that straddle the 4 KiB buffer and one of 10,000 bytes.
  records r{.n = 4, .lens = {3000, 2000, 10000, 1}, .skip = {}, .starts = 0, .stops = 0};
  // The whole text is 3001 + 2001 + 10001 + 2 = 15005 bytes: 65536 has room for all of it in one
  // read, while 1 and 7 break records at odd places.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    open(&r);
    EXPECT_EQ(read_all(chunk), expected(r));
    // The counters run on across the chunk sizes, so this compares the totals so far.
    EXPECT_EQ(r.starts, r.stops);
    seq_release(nullptr, &f);
    f.private_data = nullptr;
  }
}

TEST_F(SeqFile, BufferDoublesForABigRecord) {
  records r{.n = 1, .lens = {10000}, .skip = {}, .starts = 0, .stops = 0};
  open(&r);
  EXPECT_EQ(read_all(100000), expected(r));
  // The record takes 10001 bytes with its newline. Doubling goes from 4096 to 8192, still too
  // small, and stops at 16384.
  EXPECT_EQ(m()->size, 16384u);
}

TEST_F(SeqFile, SkippedRecordsProduceNothing) {
  records r{.n = 4, .lens = {5, 6, 7, 8}, .skip = {false, true, false, true}, .starts = 0, .stops = 0};
  open(&r);
  EXPECT_EQ(read_all(3), "aaaaa\nccccccc\n");
}

TEST_F(SeqFile, SeekIntoARecordAndRereadFromZero) {
  records r{.n = 3, .lens = {5, 5, 5}, .skip = {}, .starts = 0, .stops = 0};
  open(&r);
  // Each record takes 6 bytes, so offset 8 is two bytes into the second one and leaves "bbb\n" of
  // it.
  EXPECT_EQ(seq_lseek(&f, 8, SEEK_SET), 8);
  char buf[64];
  ssize_t n = seq_read(&f, buf, sizeof buf, &f.f_pos);
  EXPECT_EQ(std::string(buf, n), "bbb\nccccc\n");
  // The read above returned 10 bytes and left the position at 18, hence 16 here. Going back
  // another 20 would be negative and is refused below.
  EXPECT_EQ(seq_lseek(&f, -2, SEEK_CUR), 16);
  EXPECT_EQ(seq_lseek(&f, 0, SEEK_END), -EINVAL);
  EXPECT_EQ(seq_lseek(&f, -20, SEEK_CUR), -EINVAL);
  // A read at 0 starts over and shows current data.
  r.lens[0] = 2;
  loff_t pos = 0;
  n = seq_read(&f, buf, sizeof buf, &pos);
  EXPECT_EQ(std::string(buf, n), "aa\nbbbbb\nccccc\n");
}

TEST_F(SeqFile, FaultingReaderGetsEfault) {
  records r{.n = 1, .lens = {5}, .skip = {}, .starts = 0, .stops = 0};
  open(&r);
  char buf[16];
  host::user_fault_from(buf);
  // The record was produced but could not be copied out, so the position must stay at 0 for the
  // text not to be lost.
  EXPECT_EQ(seq_read(&f, buf, sizeof buf, &f.f_pos), -EFAULT);
  host::user_fault_from(nullptr);
  EXPECT_EQ(f.f_pos, 0);
}

// The helpers' room rules on a 16-byte buffer.
TEST(SeqHelpers, OverflowRules) {
  char buf[16];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof buf;
  // Sets the fill level only; the bytes in buf and pad_until stay as the previous step left them.
  auto reset = [&](size_t count) { m.count = count; };

  reset(0);
  seq_puts(&m, "0123456789abcdef");  // exactly the free space: overflow
  EXPECT_TRUE(seq_has_overflowed(&m));
  reset(0);
  seq_puts(&m, "0123456789abcde");
  EXPECT_EQ(m.count, 15u);
  seq_putc(&m, 'x');  // may fill the last byte
  EXPECT_EQ(m.count, 16u);
  reset(10);
  // 10 + 6 reaches the size of 16 exactly, which counts as overflow here just as it does for
  // seq_puts.
  EXPECT_EQ(seq_write(&m, "123456", 6), -1);
  EXPECT_TRUE(seq_has_overflowed(&m));
  reset(10);
  seq_printf(&m, "%d", 12345);
  EXPECT_EQ(m.count, 15u);
  reset(0);
  seq_put_decimal_ull(&m, " ", 7);
  seq_put_decimal_ll(&m, ",", -1234);
  seq_put_decimal_ull(&m, "", 42);
  EXPECT_EQ(std::string(buf, m.count), " 7,-123442");
  // 13 + 2 = 15 is below 16, so the number goes in. From 14 the sum is 16 and the call overflows,
  // although its two bytes would just fit.
  reset(13);
  seq_put_decimal_ull(&m, " ", 7);  // needs count + 2 < size first
  EXPECT_EQ(m.count, 15u);
  reset(14);
  seq_put_decimal_ull(&m, " ", 7);
  EXPECT_TRUE(seq_has_overflowed(&m));
  reset(0);
  // pad_until is a fill level, not a number of spaces: "ab" is padded with four spaces up to 6,
  // and the '|' follows.
  m.pad_until = 6;
  seq_puts(&m, "ab");
  seq_pad(&m, '|');
  EXPECT_EQ(std::string(buf, m.count), "ab    |");
  reset(0);
  seq_escape(&m, "a b\\", " \\");
  EXPECT_EQ(std::string(buf, m.count), "a\\040b\\134");
}

TEST(SeqHelpers, MangleEscapesInPlace) {
  char buf[32] = {};
  // The source sits 12 bytes in because the output is written from the front of the same buffer
  // and an escape turns one byte into four.
  strcpy(buf + 12, "a b");
  char *end = mangle_path(buf, buf + 12, " ");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(std::string(buf, end), "a\\040b");
  // Too little room in front of the source for an escape.
  strcpy(buf + 2, " x");
  // The four bytes of the escape would cover buf + 3, where the 'x' still waits to be read.
  EXPECT_EQ(mangle_path(buf, buf + 2, " "), nullptr);
}

TEST(SeqHelpers, SingleOpenShowsOneRecord) {
  long live = host::kmalloc_live();
  file f{};
  static int data = 42;
  auto show = +[](seq_file *m, void *) {
    seq_printf(m, "v=%d\n", *static_cast<int *>(m->private_data));
    return 0;
  };
  ASSERT_EQ(single_open(&f, show, &data), 0);
  char buf[16];
  ssize_t n = seq_read(&f, buf, sizeof buf, &f.f_pos);
  EXPECT_EQ(std::string(buf, n), "v=42\n");
  EXPECT_EQ(seq_read(&f, buf, sizeof buf, &f.f_pos), 0);
  single_release(nullptr, &f);
  // Makes the second allocation fail, so the count at the end also shows that single_open gives
  // back the first.
  host::kmalloc_fail_nth(2);
  f = file{};
  EXPECT_EQ(single_open(&f, show, &data), -ENOMEM);
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(host::kmalloc_live(), live);
}

TEST(SeqHelpers, ListIterators) {
  LIST_HEAD(head);
  list_head a, b;
  list_add_tail(&a, &head);
  list_add_tail(&b, &head);
  EXPECT_EQ(seq_list_start(&head, 1), &b);
  EXPECT_EQ(seq_list_start(&head, 2), nullptr);
  // With the head included, position 0 is the head itself and the entries move up by one.
  EXPECT_EQ(seq_list_start_head(&head, 0), &head);
  EXPECT_EQ(seq_list_start_head(&head, 1), &a);
  loff_t pos = 0;
  EXPECT_EQ(seq_list_next(&a, &head, &pos), &b);
  EXPECT_EQ(seq_list_next(&b, &head, &pos), nullptr);
  // The position went up on both calls, including the one that reached the end.
  EXPECT_EQ(pos, 2);
  hlist_head h = {nullptr};
  hlist_node x, y;
  // Each node is added at the front, so adding y and then x gives the order x, y.
  hlist_add_head(&y, &h);
  hlist_add_head(&x, &h);
  EXPECT_EQ(seq_hlist_start_head(&h, 0), SEQ_START_TOKEN);
  EXPECT_EQ(seq_hlist_start_head(&h, 2), &y);
  EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &h, &pos), &x);
  EXPECT_EQ(seq_hlist_next(&y, &h, &pos), nullptr);
}

// File-system types: registration order, duplicates, lookup by name with
// module requests and subtypes, and the listing text.
class FsTypes : public ::testing::Test {
 protected:
  void TearDown() override {
    // The registry outlives the fixture, whose members it links. All four are taken out whether or
    // not the test registered them, and the errors for the others are ignored.
    for (file_system_type *t : {&ramfs, &squashfs, &tmpfs, &other})
      unregister_filesystem(t);
    host::set_request_module_hook(nullptr);
    host::module_reset();
  }
  static file_system_type type(const char *name, u32 flags) {
    file_system_type t{};
    t.name = name;
    t.fs_flags = flags;
    return t;
  }
  file_system_type ramfs = type("ramfs", FSF_USERNS_MOUNT);
  file_system_type squashfs = type("squashfs", FSF_REQUIRES_DEV);
  file_system_type tmpfs = type("tmpfs", FSF_USERNS_MOUNT);
  // A separate object with the name of ramfs, to tell checks by name from checks by address.
  file_system_type other = type("ramfs", 0);
};

TEST_F(FsTypes, RegistrationAndListing) {
  ASSERT_EQ(register_filesystem(&ramfs), 0);
  ASSERT_EQ(register_filesystem(&squashfs), 0);
  ASSERT_EQ(register_filesystem(&tmpfs), 0);
  EXPECT_EQ(register_filesystem(&other), -EBUSY);   // same name
  EXPECT_EQ(register_filesystem(&squashfs), -EBUSY);  // already linked
  // Removal goes by the object, not by its name: a "ramfs" is registered, but not this one.
  EXPECT_EQ(unregister_filesystem(&other), -EINVAL);
  const char text[] = "nodev\tramfs\n\tsquashfs\nnodev\ttmpfs\n";
  char buf[4096];
  EXPECT_EQ(get_filesystem_list(buf), static_cast<int>(sizeof text - 1));
  EXPECT_EQ(std::string(buf), text);
  file f{};
  ASSERT_EQ(single_open(&f, filesystems_proc_show, nullptr), 0);
  ssize_t n = seq_read(&f, buf, sizeof buf, &f.f_pos);
  EXPECT_EQ(std::string(buf, n), text);
  single_release(nullptr, &f);
  EXPECT_EQ(unregister_filesystem(&squashfs), 0);
  EXPECT_EQ(squashfs.next, nullptr);
  // Two lines of 12 bytes remain; the squashfs line took 10 of the former 34.
  EXPECT_EQ(get_filesystem_list(buf), 24);
}

TEST_F(FsTypes, LookupByName) {
  // A made-up address that only identifies the module to the host's reference counts.
  module *owner = reinterpret_cast<module *>(0x1000);
  tmpfs.owner = owner;
  ASSERT_EQ(register_filesystem(&tmpfs), 0);
  EXPECT_EQ(get_fs_type("tmpfs"), &tmpfs);
  // A successful lookup holds a reference on the owner, which put_filesystem must drop.
  EXPECT_EQ(host::module_refs(owner), 1);
  put_filesystem(&tmpfs);
  // No subtypes: nothing found and no reference left behind.
  EXPECT_EQ(get_fs_type("tmpfs.sub"), nullptr);
  EXPECT_EQ(host::module_refs(owner), 0);
  // With its module going, the type is still registered but can no longer be handed out, so the
  // lookup asks for a module once and then fails.
  host::module_set_going(owner, true);
  int before = host::module_requests();
  EXPECT_EQ(get_fs_type("tmpfs"), nullptr);
  EXPECT_EQ(host::module_requests(), before + 1);
}

TEST_F(FsTypes, MissingTypeRequestsItsModule) {
  // Static because the hook is a plain function pointer, so its lambda cannot capture a local.
  static std::string asked;
  host::set_request_module_hook(+[](const char *name) {
    asked = name;
    return 0;
  });
  host::reset_printk();
  EXPECT_EQ(get_fs_type("nosuch.x"), nullptr);
  // Only the part before the dot names the module.
  EXPECT_EQ(asked, "fs-nosuch");
  EXPECT_NE(std::string(host::printk_messages.text).find("request_module fs-nosuch succeeded, but still no fs?"),
            std::string::npos);
  // A loader that registers the type makes the lookup succeed.
  static file_system_type *to_load;
  to_load = &ramfs;
  // The hook passes on the 0 of a successful registration, and the lookup then finds the type it
  // missed at first.
  host::set_request_module_hook(+[](const char *) { return register_filesystem(to_load); });
  EXPECT_EQ(get_fs_type("ramfs"), &ramfs);
}

}  // namespace
