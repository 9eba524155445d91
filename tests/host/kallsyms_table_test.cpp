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

// Messages show a mangled name as its qualified name without parameters,
// the system's namespace and anonymous namespaces; a name the reader does
// not know, or a plain one, as it is.
TEST(KallsymsReadableName, DecodesTheNamePartAndKeepsWhatItCannotRead) {
  struct {
    const char *mangled, *want;
  } cases[] = {
      {"_ZN5zavik18__check_map_accessEPNS_12verifier_envEjii", "__check_map_access"},
      {"_ZN5zavik12_GLOBAL__N_17s_startEPNS_8seq_fileEPx", "s_start"},
      {"_ZN5zavik20kallsyms_lookup_nameEPKc", "kallsyms_lookup_name"},
      {"_ZN5zavik11handle_tlblE", "handle_tlbl"},  // a label: no parameters
      {"_ZNK5zavik8rb_index4findEj", "rb_index::find"},  // a const member
      {"_ZN5zavik10pipe_guardC2EPNS_15pipe_inode_infoE", "pipe_guard::pipe_guard"},
      {"_ZN5zavik10pipe_guardD2Ev", "pipe_guard::~pipe_guard"},
      {"_ZN5zavik4listixEj", "list::operator[]"},
      {"_ZN5zavikL9tick_workEv", "tick_work"},  // internal linkage
      {"_ZL6helperi", "helper"},
      // Templates: the arguments are skipped, literals and nested ones too.
      {"_ZN5zavik10walk_slotsIZNS_11find_get_piEPNS_13address_spaceEjEUlPvE_EEbS2_jT_", "walk_slots"},
      {"_ZN5zavik4fillILi3ELb1EEEvPc", "fill"},
      // A lambda's call operator in a function, and a static local.
      {"_ZZN5zavik7do_openEiPKciEN3$_08__invokeEv", "do_open::$_0::__invoke"},
      {"_ZZN5zavik7do_openEiPKciENKUlvE_clEv", "do_open::{lambda}::operator()"},
      {"_ZZN5zavik4initEvE5state", "init::state"},
      // A clone keeps its suffix.
      {"_ZN5zavik9page_swapEPNS_4pageE.llvm.1234", "page_swap.llvm.1234"},
      // Plain names, and forms beyond the reader, stay as they are.
      {"start_kernel", "start_kernel"},
      {"_Z", "_Z"},
      {"_ZN5zavik", "_ZN5zavik"},  // a namespace alone names nothing
      {"_ZN5zavik4castcvPvEv", "_ZN5zavik4castcvPvEv"},  // a conversion operator
      {"_ZN5zavik99short", "_ZN5zavik99short"},  // a length past the end
      {"_Zzap", "_Zzap"},
      {"_ZN5zavik3fooEPXadL_Z3barEE", "_ZN5zavik3fooEPXadL_Z3barEE"},
  };
  for (auto &c : cases) {
    char out[KSYM_NAME_LEN];
    size_t len = kallsyms_readable_name(c.mangled, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.mangled;
    EXPECT_EQ(len, strlen(out)) << c.mangled;
  }
}

// A name the table cut at 127 bytes still reads to its last whole part;
// every result fits the buffer given, down to one byte.
TEST(KallsymsReadableName, CutNamesAndShortBuffers) {
  std::string full = "_ZN5zavik12_GLOBAL__N_116ubifs_tnc_walkerC2EPNS_10ubifs_infoEPNS_" + std::to_string(90) +
                     std::string(90, 'z') + "E";
  std::string cut = full.substr(0, KSYM_NAME_LEN - 1);
  char out[KSYM_NAME_LEN];
  kallsyms_readable_name(cut.c_str(), out, sizeof out);
  EXPECT_STREQ(out, "ubifs_tnc_walker::ubifs_tnc_walker");
  kallsyms_readable_name("_ZN5zavik12_GLOBAL__N_116ubifs_tnc_walk", out, sizeof out);
  EXPECT_STREQ(out, "_ZN5zavik12_GLOBAL__N_116ubifs_tnc_walk");
  for (size_t cap : {1u, 2u, 5u, 12u}) {
    char small[16];
    memset(small, 'x', sizeof small);
    size_t len = kallsyms_readable_name("_ZN5zavik18__check_map_accessEPNS_12verifier_envEjii", small, cap);
    EXPECT_EQ(len, cap - 1);
    EXPECT_EQ(small[cap - 1], '\0');
    EXPECT_EQ(small[cap], 'x');
    EXPECT_EQ(std::string(small), std::string("__check_map_access").substr(0, cap - 1));
  }
}

// Messages carry the readable name, offset and size, as the lookup gives them.
TEST(KallsymsReadableName, SymbolStringsShowIt) {
  test_table table{{{0x80061000, 't', "_ZN5zavik12_GLOBAL__N_14stepEPi"}, {0x80061040, 't', "plain"}},
                   0x80061080, 0x80200000, 0x80200000};
  current_table = &table.t;
  EXPECT_EQ(format(0x80061010, 0, true), "step+0x10/0x40");
  EXPECT_EQ(format(0x80061010, 0, false), "step");
  EXPECT_EQ(format(0x80061044, 0, true), "plain+0x4/0x40");
}
