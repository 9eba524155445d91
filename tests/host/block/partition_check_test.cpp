// The partition scan over parsers whose answers each test sets: the order of
// the parsers, errors that let the next one run, the table past the end of
// the disk, and the scan line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include <host/printk.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include "partitions/check.h"

namespace zavik {

namespace {

// What one parser does: name these partitions, maybe read past the end,
// then answer.
struct parser_answer {
  int result;
  std::vector<std::tuple<int, u64, u64>> parts;
  bool beyond_eod;
};
parser_answer gpt_answer, mbr_answer;
std::vector<std::string> calls;

int answer(parsed_partitions *state, const parser_answer &a) {
  for (const auto &[n, from, size] : a.parts)
    put_partition(state, n, from, size);
  if (a.beyond_eod)
    state->access_beyond_eod = true;
  if (a.result > 0)
    strlcat(state->pp_buf, "\n", PAGE_SIZE);
  return a.result;
}

}  // namespace

int efi_partition(parsed_partitions *state) {
  calls.push_back("gpt");
  return answer(state, gpt_answer);
}
int msdos_partition(parsed_partitions *state) {
  calls.push_back("mbr");
  return answer(state, mbr_answer);
}

namespace {

struct ScanCase {
  const char *disk;
  parser_answer gpt, mbr;
  long error;                  // 0: a table or none
  std::vector<std::string> calls;
  const char *line;            // printed, or "" for nothing
  std::vector<std::tuple<int, u64, u64>> found;  // with a table
};

TEST(PartitionScan, ParsersRunInOrderUntilOneFindsATable) {
  const ScanCase cases[] = {
      // The first that knows the disk ends the scan; names follow the disk name.
      {"disk0", {1, {{1, 2048, 100}, {2, 4096, 50}}, false}, {1, {{1, 8, 8}}, false}, 0, {"gpt"},
       " disk0: p1 p2\n", {{1, 2048, 100}, {2, 4096, 50}}},
      {"disk", {0, {}, false}, {1, {{1, 63, 10}, {2, 80, 10}}, false}, 0, {"gpt", "mbr"},
       " disk: disk1 disk2\n", {{1, 63, 10}, {2, 80, 10}}},
      // A read error of the first still lets the second find its table, and
      // what the first named is forgotten.
      {"disk0", {-EIO, {{3, 500, 5}}, false}, {1, {{1, 63, 10}}, false}, 0, {"gpt", "mbr"},
       " disk0: p3 p1\n", {{1, 63, 10}}},
      // Both failing: the error and the line.
      {"disk0", {-EIO, {}, false}, {-EIO, {}, false}, -EIO, {"gpt", "mbr"},
       " disk0: unable to read partition table\n", {}},
      // A table past the end is reported as such.
      {"disk0", {0, {}, true}, {0, {}, false}, -ENOSPC, {"gpt", "mbr"},
       " disk0: unable to read partition table\n", {}},
      // No table and no error: nothing printed.
      {"disk0", {0, {}, false}, {0, {}, false}, 0, {"gpt", "mbr"}, "", {}},
      // Numbers at or above the disk's limit (4) are neither kept nor named.
      {"disk0", {0, {}, false}, {1, {{1, 63, 10}, {4, 100, 10}, {9, 200, 10}}, false}, 0, {"gpt", "mbr"},
       " disk0: p1\n", {{1, 63, 10}}},
  };
  for (const auto &c : cases) {
    static gendisk disk;
    memset(&disk, 0, sizeof(disk));
    strlcpy(disk.disk_name, c.disk, sizeof(disk.disk_name));
    disk.minors = 4;
    gpt_answer = c.gpt;
    mbr_answer = c.mbr;
    calls.clear();
    host::reset_printk();
    parsed_partitions *state = check_partition(&disk, nullptr);
    const std::string where = std::string(c.disk) + " " + c.line;
    EXPECT_EQ(calls, c.calls) << where;
    // At information level.
    EXPECT_EQ(std::string(host::printk_messages.text), *c.line ? std::string(KERN_INFO) + c.line : "") << where;
    if (c.error) {
      ASSERT_TRUE(IS_ERR(state)) << where;
      EXPECT_EQ(PTR_ERR(state), c.error) << where;
      continue;
    }
    if (c.found.empty()) {
      EXPECT_EQ(state, nullptr) << where;
      continue;
    }
    ASSERT_FALSE(IS_ERR_OR_NULL(state)) << where;
    EXPECT_EQ(state->limit, 4) << where;
    std::vector<std::tuple<int, u64, u64>> got;
    for (int n = 0; n < state->limit; n++) {
      if (state->parts[n].size)
        got.emplace_back(n, state->parts[n].from, state->parts[n].size);
    }
    EXPECT_EQ(got, c.found) << where;
    free_partitions(state);
  }
}

}  // namespace

}  // namespace zavik
