// What the two executable formats decide before they touch an address space:
// the script's first line, and the ELF file and program headers read from
// their big-endian file layouts.
#include <zavik/elf.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Parses the start of an executable without touching any address space. script_parse_line cuts a
// script's first line in place into interpreter and argument. For ELF, elf_decode_header turns raw
// bytes into a host structure, elf_check_header accepts or refuses it, and load_elf_phdrs then
// reads the program headers it points to.
bool blank(char c) { return c == ' ' || c == '\t'; }

// Reading byte by byte works at any alignment and gives the same value on any host byte order.
u16 be16(const u8 *p) { return static_cast<u16>((p[0] << 8) | p[1]); }
u32 be32(const u8 *p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

}  // namespace

// Writes into buf, and both results point into it, so they live no longer than it does. Parsing
// starts at buf + 2, past the two marker characters. "#!/bin/sh -e x" gives "/bin/sh" and the
// single argument "-e x".
int script_parse_line(char *buf, char **interp, char **arg) {
  char *end = static_cast<char *>(memchr(buf, '\n', SCRIPT_LINE_MAX));
  if (!end) {
    // No newline in the header: usable only if the interpreter path ends
    // inside it, then the line is cut at its last byte.
    char *p = buf + 2;
    char *last = buf + SCRIPT_LINE_MAX - 1;
    while (p < last && blank(*p))
      p++;
    if (p == last)
      return -ENOEXEC;
    while (p < last && !blank(*p) && *p)
      p++;
    // Reaching the last byte means the path may have been cut off, and running a shortened path
    // could start the wrong program.
    if (p == last)
      return -ENOEXEC;
    end = last;
  }
  *end = '\0';
  while (end > buf + 2 && blank(end[-1]))
    *--end = '\0';
  char *p = buf + 2;
  while (blank(*p))
    p++;
  if (!*p)
    return -ENOEXEC;
  *interp = p;
  while (*p && !blank(*p))
    p++;
  while (blank(*p))
    *p++ = '\0';
  *arg = *p ? p : nullptr;
  return 0;
}

void elf_decode_header(const u8 *raw, elf_header *h) {
  memcpy(h->e_ident, raw, EI_NIDENT);
  h->e_type = be16(raw + 16);
  h->e_machine = be16(raw + 18);
  h->e_version = be32(raw + 20);
  h->e_entry = be32(raw + 24);
  h->e_phoff = be32(raw + 28);
  h->e_shoff = be32(raw + 32);
  h->e_flags = be32(raw + 36);
  h->e_ehsize = be16(raw + 40);
  h->e_phentsize = be16(raw + 42);
  h->e_phnum = be16(raw + 44);
}

void elf_decode_phdr(const u8 *raw, elf_phdr *p) {
  p->p_type = be32(raw);
  p->p_offset = be32(raw + 4);
  p->p_vaddr = be32(raw + 8);
  p->p_paddr = be32(raw + 12);
  p->p_filesz = be32(raw + 16);
  p->p_memsz = be32(raw + 20);
  p->p_flags = be32(raw + 24);
  p->p_align = be32(raw + 28);
}

bool elf_check_ident(const elf_header *h) {
  return h->e_ident[0] == 0x7f && h->e_ident[1] == 'E' && h->e_ident[2] == 'L' && h->e_ident[3] == 'F';
}

// Expects a decoded header; refuses anything but 32-bit MIPS.
bool elf_check_arch(const elf_header *h) {
  if (h->e_ident[EI_CLASS] != ELFCLASS32 || h->e_machine != EM_MIPS)
    return false;
  // Only the o32 ABI, with 32-bit floating-point registers.
  if (h->e_flags & (EF_MIPS_ABI2 | EF_MIPS_ABI_MASK_REFUSED | EF_MIPS_FP64))
    return false;
  return true;
}

int elf_check_header(const elf_header *h) {
  if (!elf_check_ident(h))
    return -ENOEXEC;
  if (h->e_type != ET_EXEC && h->e_type != ET_DYN)
    return -ENOEXEC;
  if (!elf_check_arch(h))
    return -ENOEXEC;
  return 0;
}

// Returns an array the caller must kfree, or null on any failure, whether a bad header, no memory
// or a short read.
elf_phdr *load_elf_phdrs(const elf_header *h, file *f) {
  if (h->e_phentsize != ELF_PHDR_SIZE)
    return nullptr;
  if (h->e_phnum < 1 || h->e_phnum > 65536u / ELF_PHDR_SIZE)
    return nullptr;
  unsigned size = h->e_phnum * ELF_PHDR_SIZE;
  // The whole table must also fit in ELF_MIN_ALIGN bytes, which bounds the allocation.
  if (size > ELF_MIN_ALIGN)
    return nullptr;
  auto *raw = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
  if (!raw)
    return nullptr;
  auto *phdrs = static_cast<elf_phdr *>(kmalloc(h->e_phnum * sizeof(elf_phdr), GFP_KERNEL));
  loff_t pos = h->e_phoff;
  // A failed second allocation becomes a read error, so one branch frees both buffers; kfree
  // accepts null.
  ssize_t n = phdrs ? kernel_read(f, raw, size, &pos) : -ENOMEM;
  if (n != static_cast<ssize_t>(size)) {
    kfree(raw);
    kfree(phdrs);
    return nullptr;
  }
  for (unsigned i = 0; i < h->e_phnum; i++)
    elf_decode_phdr(raw + i * ELF_PHDR_SIZE, phdrs + i);
  kfree(raw);
  return phdrs;
}

}  // namespace zavik
