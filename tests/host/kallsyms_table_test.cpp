// The image's symbol table: position of an address (aliases, the end of the
// last symbol at _etext or _einittext), names reached through the markers,
// name lookups, and the symbol strings of log messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zavik/kallsyms.h>
#include <zavik/kallsyms_table.h>

using namespace zavik;

namespace {

constexpr unsigned long BASE = 0x80060000;

// A table in the generator's form from (address, type, name) in address order.
struct test_table {
  std::vector<u32> offsets, markers;
  std::vector<u8> names;
  kallsyms_table t{};

  test_table(const std::vector<std::tuple<unsigned long, char, std::string>> &syms, unsigned long etext,
             unsigned long sinittext, unsigned long einittext) {
    for (size_t i = 0; i < syms.size(); i++) {
      auto &[addr, type, name] = syms[i];
      if (i % 256 == 0)
        markers.push_back(static_cast<u32>(names.size()));
      offsets.push_back(static_cast<u32>(addr - BASE));
      names.push_back(static_cast<u8>(name.size() + 1));
      names.push_back(static_cast<u8>(type));
      names.insert(names.end(), name.begin(), name.end());
    }
    t = {BASE, static_cast<unsigned>(syms.size()), offsets.data(), names.data(), markers.data(),
         std::get<0>(syms[0]), etext, sinittext, einittext};
  }
};

// 300 functions of 64 bytes from 0x80061000 (two markers), an alias of
// function 2, and two init functions.
std::vector<std::tuple<unsigned long, char, std::string>> sample() {
  std::vector<std::tuple<unsigned long, char, std::string>> s;
  for (int i = 0; i < 300; i++) {
    s.emplace_back(0x80061000 + 64ul * i, 't', "fn" + std::to_string(i));
    if (i == 2)
      s.emplace_back(0x80061000 + 64ul * i, 'T', "fn2_alias");
  }
  s.emplace_back(0x80200000, 'T', "init_a");
  s.emplace_back(0x80200100, 't', "init_b");
  return s;
}

const kallsyms_table *current_table;

const char *table_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                         char *namebuf) {
  const kallsyms_table *t = current_table;
  if (!kallsyms_table_covers(t, addr) || addr < kallsyms_sym_address(t, 0))
    return nullptr;
  unsigned int pos = kallsyms_table_pos(t, addr, size, offset);
  kallsyms_table_expand(t, kallsyms_table_seek(t, pos), namebuf, KSYM_NAME_LEN, nullptr);
  *modname = nullptr;
  return namebuf;
}

std::string format(unsigned long addr, int symbol_offset, bool add_offset) {
  char buf[KSYM_SYMBOL_LEN];
  int len = kallsyms_format_symbol(buf, addr, symbol_offset, add_offset, table_lookup);
  EXPECT_EQ(len, static_cast<int>(strlen(buf)));
  return buf;
}

class KallsymsTable : public ::testing::Test {
 protected:
  void SetUp() override { current_table = &table.t; }
  // Text ends 0x30 bytes after the last function's start; init text 0x80200000-0x80200180.
  test_table table{sample(), 0x80061000 + 64ul * 299 + 0x30, 0x80200000, 0x80200180};
};

TEST_F(KallsymsTable, SymbolStrings) {
  struct {
    unsigned long addr;
    int symbol_offset;
    bool add_offset;
    const char *want;
  } cases[] = {
      {0x80061000 + 64 * 5 + 16, 0, true, "fn5+0x10/0x40"},
      {0x80061000 + 64 * 5 + 16, 0, false, "fn5"},
      {0x80061000 + 64 * 2 + 4, 0, true, "fn2+0x4/0x40"},  // the first of the aliases
      {0x80061000 + 64 * 270, 0, true, "fn270+0x0/0x40"},  // past the second marker
      {0x80061000 + 64 * 299 + 8, 0, true, "fn299+0x8/0x30"},  // up to _etext
      {0x80200100 + 4, 0, true, "init_b+0x4/0x80"},        // up to _einittext
      {0x80061000 + 64 * 6, -1, true, "fn5+0x40/0x40"},    // a return address just past fn5
      {0x80061000 - 4, 0, true, "0x80060ffc"},             // before the first symbol
      {0x80300000, 0, true, "0x80300000"},                 // outside every range
      {0x80300000, -1, true, "0x80300000"},
  };
  for (auto &c : cases)
    EXPECT_EQ(format(c.addr, c.symbol_offset, c.add_offset), c.want) << std::hex << c.addr;
}

TEST_F(KallsymsTable, PositionsAndNamesThroughTheMarkers) {
  unsigned long size, offset;
  // fn2 and its alias share an address: the position is fn2's (index 2).
  EXPECT_EQ(kallsyms_table_pos(&table.t, 0x80061000 + 64 * 2 + 63, &size, &offset), 2u);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(offset, 63u);
  char name[KSYM_NAME_LEN], type;
  for (unsigned i : {0u, 3u, 255u, 256u, 257u, 302u}) {
    kallsyms_table_expand(&table.t, kallsyms_table_seek(&table.t, i), name, sizeof name, &type);
    std::string want = i == 3 ? "fn2_alias" : i > 300 ? "init_b" : "fn" + std::to_string(i > 3 ? i - 1 : i);
    EXPECT_EQ(name, want) << i;
  }
  EXPECT_EQ(type, 't');
  // A short buffer gets a cut name.
  kallsyms_table_expand(&table.t, kallsyms_table_seek(&table.t, 3), name, 4, &type);
  EXPECT_STREQ(name, "fn2");
  EXPECT_EQ(type, 'T');
}

TEST_F(KallsymsTable, NameLookupTakesTheFirstInTableOrder) {
  EXPECT_EQ(kallsyms_table_lookup_name(&table.t, "fn2_alias"), 0x80061000u + 64 * 2);
  EXPECT_EQ(kallsyms_table_lookup_name(&table.t, "init_a"), 0x80200000u);
  EXPECT_EQ(kallsyms_table_lookup_name(&table.t, "fn29"), 0x80061000u + 64 * 29);
  EXPECT_EQ(kallsyms_table_lookup_name(&table.t, "fn"), 0u);
  EXPECT_EQ(kallsyms_table_lookup_name(&table.t, "fn2_aliasx"), 0u);
}

}  // namespace
