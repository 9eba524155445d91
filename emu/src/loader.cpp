// ELF32 big-endian MIPS and raw image loading.
#include "loader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace zemu {

namespace {

bool read_file(const std::string& path, std::vector<u8>& data, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool copy_in(Bus& bus, u32 pa, const u8* src, u32 len, u32 zero, std::string& err) {
  for (u32 i = 0; i < len + zero; ++i) {
    u8* p = bus.ram_ptr(pa + i);
    if (!p || (bus.ram_canon(pa + i) != pa + i)) {
      char m[96];
      std::snprintf(m, sizeof m, "segment byte at physical 0x%08x is outside RAM", pa + i);
      err = m;
      return false;
    }
    *p = i < len ? src[i] : 0;
  }
  return true;
}

}  // namespace

bool is_elf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  char m[4] = {};
  f.read(m, 4);
  return f && m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F';
}

bool load_elf(Bus& bus, const std::string& path, const std::function<bool(u32, u32&)>& to_phys,
              LoadedImage& out, std::string& err) {
  std::vector<u8> d;
  if (!read_file(path, d, err))
    return false;
  if (d.size() < 52 || d[0] != 0x7F || d[1] != 'E' || d[2] != 'L' || d[3] != 'F') {
    err = path + ": not an ELF file";
    return false;
  }
  if (d[4] != 1 || d[5] != 2 || load_be16(&d[18]) != 8) {
    err = path + ": not a 32-bit big-endian MIPS ELF file";
    return false;
  }
  out.entry = load_be32(&d[24]);
  u32 phoff = load_be32(&d[28]);
  u16 phentsize = load_be16(&d[42]), phnum = load_be16(&d[44]);
  if (phentsize < 32 || u64(phoff) + u64(phnum) * phentsize > d.size()) {
    err = path + ": bad program headers";
    return false;
  }
  bool any = false;
  out.low = 0xFFFFFFFFu;
  out.high = 0;
  for (unsigned i = 0; i < phnum; ++i) {
    const u8* ph = &d[phoff + i * phentsize];
    if (load_be32(ph) != 1)  // PT_LOAD
      continue;
    u32 off = load_be32(ph + 4), va = load_be32(ph + 8), filesz = load_be32(ph + 16), memsz = load_be32(ph + 20);
    if (memsz == 0)
      continue;
    if (filesz > memsz || u64(off) + filesz > d.size()) {
      err = path + ": segment outside the file";
      return false;
    }
    u32 pa;
    if (!to_phys(va, pa)) {
      char m[96];
      std::snprintf(m, sizeof m, ": segment at 0x%08x cannot be placed in memory", va);
      err = path + m;
      return false;
    }
    if (!copy_in(bus, pa, d.data() + off, filesz, memsz - filesz, err)) {
      err = path + ": " + err;
      return false;
    }
    any = true;
    out.low = std::min(out.low, va);
    out.high = std::max(out.high, va + memsz);
  }
  if (!any) {
    err = path + ": no loadable segment";
    return false;
  }
  return true;
}

bool load_raw(Bus& bus, const std::string& path, u32 pa, u32& size, std::string& err) {
  std::vector<u8> d;
  if (!read_file(path, d, err))
    return false;
  if (d.size() > 0xFFFFFFFFu) {
    err = path + ": too large";
    return false;
  }
  size = u32(d.size());
  if (!copy_in(bus, pa, d.data(), size, 0, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

}  // namespace zemu
