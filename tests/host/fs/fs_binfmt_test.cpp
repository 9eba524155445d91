// What the executable formats decide before touching an address space: the
// "#!" line of a script, and the ELF file and program headers decoded from
// big-endian bytes (so a byte-order slip on the little-endian host shows).
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>
#include <zavik/elf.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/slab.h>

using namespace zavik;

namespace {

TEST(ScriptLine, Table) {
  std::string long_path = "#!/" + std::string(130, 'p');
  std::string cut_arg = "#!/bin/sh " + std::string(130, 'a');
  struct {
    std::string line;
    int result;
    const char *interp;
    const char *arg;   // NULL: no argument
    size_t arg_len;    // when non-zero: only the argument's length is checked
  } cases[] = {
      {"#!/bin/sh -e -x\nrest", 0, "/bin/sh", "-e -x", 0},  // the argument is not split
      {"#!  /bin/sh\n", 0, "/bin/sh", nullptr, 0},
      {"#!/bin/sh \t \n", 0, "/bin/sh", nullptr, 0},
      {"#!\t/bin/sh\t-x \n", 0, "/bin/sh", "-x", 0},
      {"#!   \n", -ENOEXEC, nullptr, nullptr, 0},
      {"#!", -ENOEXEC, nullptr, nullptr, 0},
      {long_path, -ENOEXEC, nullptr, nullptr, 0},  // the path runs past the header
      // Without a newline the line is cut at byte 127.
      {cut_arg, 0, "/bin/sh", "", SCRIPT_LINE_MAX - 1 - strlen("#!/bin/sh ")},
      {"#!" + std::string(140, ' '), -ENOEXEC, nullptr, nullptr, 0},
  };
  for (const auto &c : cases) {
    char buf[SCRIPT_LINE_MAX] = {};
    memcpy(buf, c.line.data(), std::min(c.line.size(), sizeof(buf)));
    char *interp = nullptr, *arg = nullptr;
    ASSERT_EQ(script_parse_line(buf, &interp, &arg), c.result) << c.line;
    if (c.result)
      continue;
    EXPECT_STREQ(interp, c.interp) << c.line;
    if (!c.arg) {
      EXPECT_EQ(arg, nullptr) << c.line;
    } else if (c.arg_len) {
      ASSERT_NE(arg, nullptr);
      EXPECT_EQ(strlen(arg), c.arg_len);
    } else {
      EXPECT_STREQ(arg, c.arg) << c.line;
    }
  }
}

void put16(std::vector<u8> &b, size_t off, u16 v) {
  b[off] = static_cast<u8>(v >> 8);
  b[off + 1] = static_cast<u8>(v);
}
void put32(std::vector<u8> &b, size_t off, u32 v) {
  for (int i = 0; i < 4; i++)
    b[off + static_cast<size_t>(i)] = static_cast<u8>(v >> (24 - 8 * i));
}

// A big-endian MIPS executable image: header, then phnum program headers.
std::vector<u8> image(u16 phnum, u16 phentsize = ELF_PHDR_SIZE) {
  std::vector<u8> b(ELF_HEADER_SIZE + static_cast<size_t>(phnum) * ELF_PHDR_SIZE, 0);
  const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  memcpy(b.data(), ident, sizeof(ident));
  put16(b, 16, ET_EXEC);
  put16(b, 18, EM_MIPS);
  put32(b, 20, 1);
  put32(b, 24, 0x400120);
  put32(b, 28, ELF_HEADER_SIZE);
  put32(b, 36, 0x1000);  // o32
  put16(b, 40, ELF_HEADER_SIZE);
  put16(b, 42, phentsize);
  put16(b, 44, phnum);
  for (u16 i = 0; i < phnum; i++) {
    size_t o = ELF_HEADER_SIZE + static_cast<size_t>(i) * ELF_PHDR_SIZE;
    put32(b, o, PT_LOAD);
    put32(b, o + 8, 0x400000 + i * 0x1000u);
    put32(b, o + 16, 0x100);
    put32(b, o + 20, 0x200);
    put32(b, o + 24, PF_R | PF_X);
  }
  return b;
}

// A file whose read serves a byte image.
std::vector<u8> file_data;
ssize_t image_read(file *, char __user *buf, size_t n, loff_t *pos) {
  if (*pos >= static_cast<loff_t>(file_data.size()))
    return 0;
  size_t left = file_data.size() - static_cast<size_t>(*pos);
  n = std::min(n, left);
  memcpy(buf, file_data.data() + *pos, n);
  *pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
const file_operations image_fops = {.read = image_read};

file image_file() {
  file f{};
  // No inode behind it, so no notification either.
  f.f_mode = FMODE_READ | FMODE_CAN_READ | FMODE_NONOTIFY;
  f.f_op = &image_fops;
  return f;
}

TEST(ElfHeader, Checks) {
  struct {
    size_t off;
    int width;
    u32 value;
    int result;
  } cases[] = {
      {0, 0, 0, 0},                   // the image as built
      {0, 1, 0x7e, -ENOEXEC},         // magic
      {16, 2, ET_DYN, 0},             // position-independent
      {16, 2, 1, -ENOEXEC},           // relocatable
      {4, 1, 2, -ENOEXEC},            // 64-bit class
      {18, 2, 3, -ENOEXEC},           // another processor
      {36, 4, 0x1020, -ENOEXEC},      // n32
      {36, 4, 0x2000, -ENOEXEC},      // a 64-bit o32 variant
      {36, 4, 0x3000, -ENOEXEC},
      {36, 4, 0x1200, -ENOEXEC},      // 64-bit floating-point registers
      {36, 4, 0, 0},                  // no ABI value
      {36, 4, 0x70001007, 0},         // architecture and other flags are fine
  };
  for (const auto &c : cases) {
    std::vector<u8> b = image(1);
    if (c.width == 1)
      b[c.off] = static_cast<u8>(c.value);
    else if (c.width == 2)
      put16(b, c.off, static_cast<u16>(c.value));
    else if (c.width == 4)
      put32(b, c.off, c.value);
    elf_header h;
    elf_decode_header(b.data(), &h);
    EXPECT_EQ(elf_check_header(&h), c.result) << "offset " << c.off << " value " << std::hex << c.value;
  }
  elf_header h;
  std::vector<u8> b = image(1);
  elf_decode_header(b.data(), &h);
  EXPECT_EQ(h.e_entry, 0x400120u);
  EXPECT_EQ(h.e_phoff, ELF_HEADER_SIZE);
}

TEST(ElfHeader, ProgramHeaderTable) {
  file f = image_file();
  struct {
    u16 phnum;
    u16 phentsize;
    size_t cut;  // bytes removed from the end of the file
    bool ok;
  } cases[] = {
      {1, ELF_PHDR_SIZE, 0, true},   {128, ELF_PHDR_SIZE, 0, true},  // 4096 bytes of headers
      {129, ELF_PHDR_SIZE, 0, false}, {0, ELF_PHDR_SIZE, 0, false},
      {2, 56, 0, false},             {3, ELF_PHDR_SIZE, 1, false},   // a short read
  };
  for (const auto &c : cases) {
    file_data = image(c.phnum, c.phentsize);
    file_data.resize(file_data.size() - c.cut);
    elf_header h;
    elf_decode_header(file_data.data(), &h);
    elf_phdr *ph = load_elf_phdrs(&h, &f);
    EXPECT_EQ(ph != nullptr, c.ok) << c.phnum << " headers of " << c.phentsize;
    if (ph) {
      elf_phdr &last = ph[c.phnum - 1];
      EXPECT_EQ(last.p_type, PT_LOAD);
      EXPECT_EQ(last.p_vaddr, 0x400000u + (c.phnum - 1) * 0x1000u);
      EXPECT_EQ(last.p_filesz, 0x100u);
      EXPECT_EQ(last.p_memsz, 0x200u);
      EXPECT_EQ(last.p_flags, PF_R | PF_X);
    }
    kfree(ph);
  }
}

}  // namespace
