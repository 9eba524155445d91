// The boot loader: ELF32 big-endian MIPS and raw image loading, the initrd
// and the argument and environment layout at the top of RAM.
#include "loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace zemu {

namespace {

constexpr u32 kImageBase = 0x80060000;  // where the boot loader puts a raw image
constexpr u32 kEntryOffset = 0x400;     // the image head's entry jump
constexpr u32 kArgsArea = 0x10000;      // boot arguments in the top 64 KiB of RAM
constexpr u32 kPhysMask = 0x1FFFFFFFu;  // kseg0/kseg1 to physical
constexpr u32 kKseg0 = 0x80000000u;

std::string hex32(u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// A guest file opened for reading: regular files only, so a directory, a
// device or a pipe is refused before any byte is read and nothing is read
// without a bound.
class GuestFile {
 public:
  GuestFile() = default;
  GuestFile(const GuestFile&) = delete;
  GuestFile& operator=(const GuestFile&) = delete;
  ~GuestFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool open(const std::string& path, std::string& err) {
    path_ = path;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
      return fail("cannot open " + path + ": " + std::strerror(errno), err);
    struct stat st;
    if (::fstat(fd_, &st) != 0)
      return fail(path + ": " + std::strerror(errno), err);
    if (!S_ISREG(st.st_mode))
      return fail(path + ": not a regular file", err);
    size_ = u64(st.st_size);
    return true;
  }

  u64 size() const { return size_; }

  // Reads exactly len bytes at off.
  bool read_at(u64 off, u8* dst, u64 len, std::string& err) {
    while (len) {
      ssize_t n = ::pread(fd_, dst, size_t(std::min<u64>(len, 1u << 20)), off_t(off));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return fail(path_ + ": " + std::strerror(errno), err);
      if (n == 0)
        return fail(path_ + ": file ends early", err);
      dst += n;
      off += u64(n);
      len -= u64(n);
    }
    return true;
  }

 private:
  static bool fail(std::string msg, std::string& err) {
    err = std::move(msg);
    return false;
  }

  int fd_ = -1;
  u64 size_ = 0;
  std::string path_;
};

// The host bytes of physical RAM [pa, pa + len), or null where any of it is
// outside RAM or in its mirror.
u8* ram_range(Bus& bus, u32 pa, u64 len) {
  if (len == 0)
    return bus.ram_ptr(pa);
  u64 last = u64(pa) + len - 1;
  if (last > 0xFFFFFFFFu)
    return nullptr;
  u8* first = bus.ram_ptr(pa);
  if (!first || !bus.ram_ptr(u32(last)) || bus.ram_canon(pa) != pa || bus.ram_canon(u32(last)) != last)
    return nullptr;
  return first;
}

// Copies len file bytes from off to physical pa and zeroes `zero` more.
bool copy_in(Bus& bus, GuestFile& f, u64 off, u32 pa, u32 len, u32 zero, std::string& err) {
  u8* p = ram_range(bus, pa, u64(len) + zero);
  if (!p) {
    err = "segment at physical " + hex32(pa) + " (" + std::to_string(u64(len) + zero) + " bytes) is outside RAM";
    return false;
  }
  if (!f.read_at(off, p, len, err))
    return false;
  std::memset(p + len, 0, zero);
  return true;
}

}  // namespace

bool is_elf(const std::string& path) {
  GuestFile f;
  std::string err;
  u8 m[4];
  return f.open(path, err) && f.size() >= 4 && f.read_at(0, m, 4, err) && m[0] == 0x7F && m[1] == 'E' &&
         m[2] == 'L' && m[3] == 'F';
}

bool load_elf(Bus& bus, const std::string& path, const std::function<bool(u32, u32&)>& to_phys,
              LoadedImage& out, std::string& err) {
  GuestFile f;
  if (!f.open(path, err))
    return false;
  u8 eh[52];
  if (f.size() < sizeof eh || !f.read_at(0, eh, sizeof eh, err) || eh[0] != 0x7F || eh[1] != 'E' ||
      eh[2] != 'L' || eh[3] != 'F') {
    err = path + ": not an ELF file";
    return false;
  }
  if (eh[4] != 1 || eh[5] != 2 || load_be16(&eh[18]) != 8) {
    err = path + ": not a 32-bit big-endian MIPS ELF file";
    return false;
  }
  out.entry = load_be32(&eh[24]);
  u32 phoff = load_be32(&eh[28]);
  u16 phentsize = load_be16(&eh[42]), phnum = load_be16(&eh[44]);
  if (phentsize < 32 || u64(phoff) + u64(phnum) * phentsize > f.size()) {
    err = path + ": bad program headers";
    return false;
  }
  std::vector<u8> phdrs(size_t(phnum) * phentsize);
  if (!f.read_at(phoff, phdrs.data(), phdrs.size(), err))
    return false;
  bool any = false;
  out.low = 0xFFFFFFFFu;
  out.high = out.phys_high = 0;
  for (unsigned i = 0; i < phnum; ++i) {
    const u8* ph = &phdrs[size_t(i) * phentsize];
    if (load_be32(ph) != 1)  // PT_LOAD
      continue;
    u32 off = load_be32(ph + 4), va = load_be32(ph + 8), filesz = load_be32(ph + 16), memsz = load_be32(ph + 20);
    if (memsz == 0)
      continue;
    if (filesz > memsz || u64(off) + filesz > f.size()) {
      err = path + ": segment outside the file";
      return false;
    }
    if (u64(va) + memsz >= 0x100000000ull) {
      err = path + ": segment at " + hex32(va) + " wraps the address space";
      return false;
    }
    u32 pa;
    if (!to_phys(va, pa)) {
      err = path + ": segment at " + hex32(va) + " cannot be placed in memory";
      return false;
    }
    if (!copy_in(bus, f, off, pa, filesz, memsz - filesz, err)) {
      err = path + ": " + err;
      return false;
    }
    any = true;
    out.phys_high = std::max(out.phys_high, pa + memsz);
    out.low = std::min(out.low, va);
    out.high = std::max(out.high, va + memsz);
  }
  if (!any) {
    err = path + ": no loadable segment";
    return false;
  }
  return true;
}

bool load_raw(Bus& bus, const std::string& path, u32 pa, u32 max_size, u32& size, std::string& err) {
  GuestFile f;
  if (!f.open(path, err))
    return false;
  if (f.size() > max_size) {
    err = path + " (" + std::to_string(f.size()) + " bytes) is larger than the " + std::to_string(max_size) +
          " bytes of RAM it may use";
    return false;
  }
  size = u32(f.size());
  if (!copy_in(bus, f, 0, pa, size, 0, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

bool boot_loader_load(Bus& bus, const BoardProfile& board, const BootConfig& cfg, BootHandoff& out,
                      std::string& err) {
  out = BootHandoff{};
  const u32 args_pa = board.ram_size - kArgsArea;
  u32 image_end;  // physical
  if (is_elf(cfg.kernel)) {
    LoadedImage img;
    auto to_phys = [](u32 va, u32& pa) {
      if (va < 0x80000000u || va >= 0xC0000000u)
        return false;
      pa = va & kPhysMask;
      return true;
    };
    if (!load_elf(bus, cfg.kernel, to_phys, img, err))
      return false;
    out.entry = img.low + kEntryOffset;  // the image's head: the entry jump at offset 0x400
    image_end = img.phys_high;
    if (image_end > args_pa) {
      err = cfg.kernel + ": the image reaches " + hex32(img.high) +
            ", into the boot loader's argument area at the top of RAM";
      return false;
    }
    out.written.emplace_back(img.low & kPhysMask, img.high - img.low);
  } else {
    u32 size;
    const u32 base = kImageBase & kPhysMask;
    if (!load_raw(bus, cfg.kernel, base, args_pa > base ? args_pa - base : 0, size, err)) {
      err += " (the top 64 KiB hold the boot loader's arguments)";
      return false;
    }
    if (size < kEntryOffset + 8) {
      err = cfg.kernel + ": too small for a kernel image";
      return false;
    }
    out.entry = kImageBase + kEntryOffset;
    image_end = base + size;
    out.written.emplace_back(base, size);
  }

  // The environment: the board's variables, the user's, then the initrd's.
  std::vector<std::pair<std::string, std::string>> env;
  if (board.bootloader_board)
    env.emplace_back("board", board.bootloader_board);
  if (board.ethaddr)
    env.emplace_back("ethaddr", board.ethaddr);
  for (const auto& nv : cfg.env) {
    auto eq = nv.find('=');
    env.emplace_back(nv.substr(0, eq), eq == std::string::npos ? std::string() : nv.substr(eq + 1));
  }

  // The initrd goes just below the arguments, page-aligned, above the image.
  if (!cfg.initrd.empty()) {
    GuestFile f;
    if (!f.open(cfg.initrd, err))
      return false;
    u64 size = f.size();
    u64 lowest = (u64(image_end) + 0xFFF) & ~u64(0xFFF);
    u64 start = size < args_pa ? (u64(args_pa) - size) & ~u64(0xFFF) : 0;
    if (size >= args_pa || start < lowest) {
      err = "initrd " + cfg.initrd + " (" + std::to_string(size) +
            " bytes) does not fit between the kernel and the top of RAM";
      return false;
    }
    if (!copy_in(bus, f, 0, u32(start), u32(size), 0, err)) {
      err = cfg.initrd + ": " + err;
      return false;
    }
    env.emplace_back("initrd_start", hex32(u32(start) | kKseg0));
    env.emplace_back("initrd_size", std::to_string(size));
    out.written.emplace_back(u32(start), u32(size));
  }

  std::vector<std::string> argv = {"zavik-emu"};
  std::string line = cfg.default_console && board.loader_console ? "console=ttyS0,115200" : "";
  if (board.board_id)
    line += std::string(line.empty() ? "" : " ") + "Board=" + board.board_id;
  if (!cfg.append.empty())
    line += (line.empty() ? "" : " ") + cfg.append;
  std::istringstream words(line);
  for (std::string w; words >> w;)
    argv.push_back(w);

  // Layout: argv pointer array, envp pointer array, then the strings.
  const u32 nptr = u32(argv.size() + 1 + env.size() + 1);
  if (u64(nptr) * 4 > kArgsArea) {
    err = "kernel command line too long for the boot loader's area";
    return false;
  }
  u32 str = args_pa + nptr * 4;
  const u32 limit = board.ram_size;
  auto put_str = [&](const std::string& s) -> u32 {
    u32 at = str;
    if (u64(str) + s.size() + 1 > limit)
      return 0;
    std::memcpy(bus.ram_ptr(str), s.c_str(), s.size() + 1);
    str += u32(s.size() + 1);
    return at | kKseg0;
  };
  // Each array: the string pointers, then a null pointer.
  u32 slot = args_pa;
  auto put_array = [&](const std::vector<std::string>& strs, const char* too_large) {
    for (const auto& v : strs) {
      u32 p = put_str(v);
      if (!p) {
        err = too_large;
        return false;
      }
      store_be32(bus.ram_ptr(slot), p);
      slot += 4;
    }
    store_be32(bus.ram_ptr(slot), 0);
    slot += 4;
    return true;
  };
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env)
    env_strs.push_back(k + "=" + v);
  if (!put_array(argv, "kernel command line too long for the boot loader's area"))
    return false;
  const u32 envp = slot;
  if (!put_array(env_strs, "boot environment too large"))
    return false;
  out.written.emplace_back(args_pa, kArgsArea);

  out.argc = u32(argv.size());
  out.argv = args_pa | kKseg0;
  out.envp = envp | kKseg0;
  out.sp = (args_pa - 16) | kKseg0;
  return true;
}

}  // namespace zemu
