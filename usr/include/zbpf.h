// A small loader of eBPF objects for the test programs: a relocatable ELF
// file that clang made for the big-endian BPF target (usr/bpf), its maps
// created from the "maps" section, and any of its programs loaded by section
// name with each map reference pointed at its map's descriptor. Every offset,
// size and index the file gives is checked against the file before use: a
// malformed object is refused with -ENOEXEC and a line in `why`.
#pragma once

#include <znl.h>
#include <zu.h>

namespace zbpf {

using zu::u16;
using zu::u32;
using zu::u64;
using zu::u8;

inline constexpr long MAP_CREATE = 0, MAP_LOOKUP = 1, MAP_UPDATE = 2, PROG_LOAD = 5;
inline constexpr u32 PROG_SOCKET_FILTER = 1, PROG_XDP = 6;
inline constexpr u32 MAX_MAPS = 8, MAX_INSNS = 4096;
inline constexpr u32 MAP_DEF_SIZE = 20;  // five u32: type, key, value, entries, flags
inline constexpr u32 SHT_SYMTAB = 2, SHT_REL = 9, SHF_EXECINSTR = 4, EM_BPF = 247, R_BPF_64_64 = 1;
inline constexpr u8 LD_IMM64 = 0x18, PSEUDO_MAP_FD = 1;

union attr {
  struct {
    u32 map_type, key_size, value_size, max_entries, map_flags, inner_map_fd, numa_node;
  } map;
  struct {
    u32 map_fd, pad;
    u64 key, value, flags;
  } elem;
  struct {
    u32 prog_type, insn_cnt;
    u64 insns, license;
    u32 log_level, log_size;
    u64 log_buf;
    u32 kern_version, prog_flags;
  } load;
  u8 raw[48];
};

inline u64 ptr(const void *p) { return u64(unsigned(long(p))); }
inline long sys_bpf(long cmd, attr &a) { return zu::zu_syscall(zu::NR_bpf, cmd, long(&a), sizeof(a)); }
inline void clear(void *p, u32 n) {
  for (u32 i = 0; i < n; i++)
    static_cast<u8 *>(p)[i] = 0;
}

// Element calls on a map descriptor: 0 or minus the error.
inline long lookup(long fd, const void *key, void *value) {
  attr a;
  clear(&a, sizeof(a));
  a.elem = {u32(fd), 0, ptr(key), ptr(value), 0};
  return sys_bpf(MAP_LOOKUP, a);
}
inline long update(long fd, const void *key, const void *value, u64 flags) {
  attr a;
  clear(&a, sizeof(a));
  a.elem = {u32(fd), 0, ptr(key), ptr(value), flags};
  return sys_bpf(MAP_UPDATE, a);
}

struct section {
  u32 name, type, link, info;
  u64 flags, offset, size, entsize;
};

struct object {
  const u8 *file = nullptr;
  u32 size = 0;
  u32 shnum = 0, shoff = 0, strtab = 0;  // strtab: the section names' section
  int symtab = -1, maps = -1, license = -1;
  long map_fd[MAX_MAPS] = {};
  u32 map_count = 0;
  const char *why = nullptr;  // what was wrong, after a refusal
  char log[4096] = {};        // the verifier's log of the last load
  u8 insns[MAX_INSNS * 8];

  // Big-endian fields of the file, already known to lie inside it.
  u16 be16(u32 at) const { return u16(file[at] << 8 | file[at + 1]); }
  u32 be32(u32 at) const { return u32(be16(at)) << 16 | be16(at + 2); }
  u64 be64(u32 at) const { return u64(be32(at)) << 32 | be32(at + 4); }

  // A refused file leaves no sections to look at.
  long refuse(const char *text) {
    why = text;
    shnum = 0;
    return -zu::ENOEXEC;
  }
  // Whether [off, off + len) lies inside the file.
  bool inside(u64 off, u64 len) const { return off <= size && len <= size - off; }

  section sec(u32 i) const {
    u32 at = shoff + i * 64;
    return {be32(at), be32(at + 4), be32(at + 40), be32(at + 44), be64(at + 8), be64(at + 24), be64(at + 32),
            be64(at + 56)};
  }
  // A section's name, or nullptr when it does not lie inside the names section.
  const char *name_of(u32 i) const {
    section names = sec(strtab), s = sec(i);
    if (s.name >= names.size)
      return nullptr;
    const char *p = reinterpret_cast<const char *>(file + names.offset + s.name);
    for (u64 n = s.name; n < names.size; n++)
      if (!file[names.offset + n])
        return p;
    return nullptr;
  }
  int find(const char *name) const {
    for (u32 i = 1; i < shnum; i++) {
      const char *n = name_of(i);
      if (n && !zu::strcmp(n, name))
        return int(i);
    }
    return -1;
  }

  // Reads the file's layout; 0 or -ENOEXEC.
  long parse(const void *data, u32 len) {
    file = static_cast<const u8 *>(data);
    size = len;
    why = nullptr;
    if (len < 64 || file[0] != 0x7f || file[1] != 'E' || file[2] != 'L' || file[3] != 'F')
      return refuse("not an ELF file");
    if (file[4] != 2 || file[5] != 2)
      return refuse("not a 64-bit big-endian object");
    if (be16(16) != 1 || be16(18) != EM_BPF)
      return refuse("not a relocatable BPF object");
    u64 off = be64(40);
    shnum = be16(60);
    strtab = be16(62);
    if (be16(58) != 64 || !shnum || !inside(off, u64(shnum) * 64))
      return refuse("section table outside the file");
    shoff = u32(off);
    if (strtab >= shnum)
      return refuse("section names index out of range");
    for (u32 i = 0; i < shnum; i++) {
      section s = sec(i);
      if (s.type != 8 && !inside(s.offset, s.size))  // 8: no bits in the file
        return refuse("section outside the file");
    }
    symtab = maps = license = -1;
    for (u32 i = 1; i < shnum; i++) {
      section s = sec(i);
      const char *n = name_of(i);
      if (!n)
        return refuse("section name outside the names section");
      if (s.type == SHT_SYMTAB)
        symtab = int(i);
      else if (!zu::strcmp(n, "maps"))
        maps = int(i);
      else if (!zu::strcmp(n, "license"))
        license = int(i);
    }
    if (symtab < 0 || sec(u32(symtab)).entsize != 24)
      return refuse("no symbol table");
    if (license < 0 || !sec(u32(license)).size || file[sec(u32(license)).offset + sec(u32(license)).size - 1])
      return refuse("no license text");
    // The board has no 64-bit division: sizes are divided as the 32-bit
    // values they are once known to lie inside the file.
    if (maps >= 0) {
      section m = sec(u32(maps));
      if (!inside(m.offset, m.size) || u32(m.size) % MAP_DEF_SIZE || u32(m.size) / MAP_DEF_SIZE > MAX_MAPS)
        return refuse("maps section not whole map definitions");
    }
    return 0;
  }

  // Creates every map of the "maps" section; 0 or minus the first error.
  long create_maps() {
    map_count = 0;
    if (maps < 0)
      return 0;
    section m = sec(u32(maps));
    for (u32 i = 0; i < u32(m.size) / MAP_DEF_SIZE; i++) {
      u32 at = u32(m.offset) + i * MAP_DEF_SIZE;
      attr a;
      clear(&a, sizeof(a));
      a.map = {be32(at), be32(at + 4), be32(at + 8), be32(at + 12), be32(at + 16), 0, 0};
      long fd = sys_bpf(MAP_CREATE, a);
      if (fd < 0)
        return fd;
      map_fd[map_count++] = fd;
    }
    return 0;
  }

  // The descriptor of the map whose symbol is NAME, or -ENOENT.
  long map(const char *name) const {
    section st = sec(u32(symtab)), names = sec(st.link < shnum ? st.link : 0);
    for (u64 at = st.offset; at + 24 <= st.offset + st.size; at += 24) {
      u32 n = be32(u32(at));
      if (be16(u32(at) + 6) != u32(maps) || n >= names.size)
        continue;
      u64 v = be64(u32(at) + 8);
      if (v < u64(map_count) * MAP_DEF_SIZE && u32(v) % MAP_DEF_SIZE == 0 &&
          !zu::strncmp(reinterpret_cast<const char *>(file + names.offset + n), name, names.size - n))
        return map_fd[u32(v) / MAP_DEF_SIZE];
    }
    return -zu::ENOENT;
  }

  // Copies the program of section NAME and points its map references at
  // the maps; its instruction count, or -ENOENT / -ENOEXEC.
  long relocate(const char *name) {
    int idx = find(name);
    if (idx < 0)
      return -zu::ENOENT;
    section p = sec(u32(idx));
    if (!(p.flags & SHF_EXECINSTR) || !p.size || p.size % 8 || p.size > MAX_INSNS * 8)
      return refuse("program section empty, ragged or too long");
    for (u32 i = 0; i < p.size; i++)
      insns[i] = file[p.offset + i];
    section st = sec(u32(symtab));
    for (u32 r = 1; r < shnum; r++) {
      section rel = sec(r);
      if (rel.type != SHT_REL || rel.info != u32(idx))
        continue;
      if (rel.entsize != 16 || rel.link != u32(symtab))
        return refuse("relocation section of another shape");
      for (u64 at = rel.offset; at + 16 <= rel.offset + rel.size; at += 16) {
        u64 off = be64(u32(at)), info = be64(u32(at) + 8);
        u64 sym = info >> 32;
        if (u32(info) != R_BPF_64_64)
          return refuse("relocation of a kind other than a 64-bit map load");
        if (off % 8 || off + 16 > p.size || insns[off] != LD_IMM64)
          return refuse("relocation not at a 64-bit load");
        if (sym * 24 + 24 > st.size)
          return refuse("relocation symbol out of range");
        u32 s = u32(st.offset + sym * 24);
        u64 value = be64(s + 8);
        if (maps < 0 || be16(s + 6) != u32(maps) || value >= u64(map_count) * MAP_DEF_SIZE ||
            u32(value) % MAP_DEF_SIZE)
          return refuse("relocation against something other than a map");
        u32 fd = u32(map_fd[u32(value) / MAP_DEF_SIZE]);
        insns[off + 1] = u8((insns[off + 1] & 0xf0) | PSEUDO_MAP_FD);
        for (int b = 0; b < 4; b++)
          insns[off + 4 + b] = u8(fd >> (24 - 8 * b));
      }
    }
    return long(u32(p.size) / 8);
  }

  // Loads the program of section NAME ("socket/..." or "xdp/..."): its
  // descriptor, or minus the error. The verifier's log of a whole walk
  // outgrows the buffer for most programs (and a full log fails the load),
  // so a program is loaded without a log first and, when refused, loaded
  // again for the log in `log`.
  long load(const char *name) {
    u32 type = !zu::strncmp(name, "socket/", 7) ? PROG_SOCKET_FILTER
               : !zu::strncmp(name, "xdp/", 4)  ? PROG_XDP
                                                : 0;
    if (!type)
      return refuse("section name names no program type");
    long n = relocate(name);
    if (n < 0)
      return n;
    attr a;
    clear(&a, sizeof(a));
    clear(log, sizeof(log));
    a.load.prog_type = type;
    a.load.insn_cnt = u32(n);
    a.load.insns = ptr(insns);
    a.load.license = ptr(file + sec(u32(license)).offset);
    long fd = sys_bpf(PROG_LOAD, a);
    if (fd >= 0)
      return fd;
    a.load.log_level = 1;
    a.load.log_size = sizeof(log);
    a.load.log_buf = ptr(log);
    long again = sys_bpf(PROG_LOAD, a);
    if (again >= 0)  // not refused the second time: keep the program
      return again;
    return fd;
  }

  // The log's last line, without its line end, in out.
  const char *last_log_line(char *out, u32 len) const {
    u32 n = u32(zu::strlen(log));
    if (n && log[n - 1] == '\n')
      n--;
    u32 start = n;
    while (start && log[start - 1] != '\n')
      start--;
    u32 k = n - start < len - 1 ? n - start : len - 1;
    for (u32 i = 0; i < k; i++)
      out[i] = log[start + i];
    out[k] = 0;
    return out;
  }

  void close_maps() {
    for (u32 i = 0; i < map_count; i++)
      zu::close(int(map_fd[i]));
    map_count = 0;
  }
};

// Reads the whole file PATH into buf: its length, or minus the error
// (-EFBIG when it does not fit).
inline long read_file(const char *path, u8 *buf, u32 len) {
  long fd = zu::open(path, zu::O_RDONLY);
  if (fd < 0)
    return fd;
  u32 got = 0;
  for (long n; got < len && (n = zu::read(int(fd), buf + got, len - got)) > 0;)
    got += u32(n);
  u8 extra;
  long more = got == len ? zu::read(int(fd), &extra, 1) : 0;
  zu::close(int(fd));
  return more > 0 ? -zu::EFBIG : long(got);
}

// Attaches the XDP program PROG (or detaches, with -1) on the device
// IFINDEX through route netlink's XDP attribute: 0 or minus the error.
inline int attach_xdp(int ifindex, int prog) {
  using namespace znl;
  constexpr u16 IFLA_XDP = 43, IFLA_XDP_FD = 1;
  long nl = znl::socket(NETLINK_ROUTE);
  if (nl < 0)
    return int(nl);
  msg m(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi = {};
  ifi.ifi_index = ifindex;
  m.put(&ifi, sizeof(ifi));
  alignas(4) u8 nest[8];
  nlattr a = {8, IFLA_XDP_FD};
  __builtin_memcpy(nest, &a, 4);
  __builtin_memcpy(nest + 4, &prog, 4);
  m.attr(IFLA_XDP, nest, sizeof(nest));
  alignas(4) u8 reply[256];
  int err = -zu::EIO;
  auto *h = reinterpret_cast<const nlmsghdr *>(reply);
  if (send(nl, m.buf, m.len) == long(m.len) && recv(nl, reply, sizeof(reply)) >= 20 && h->nlmsg_type == NLMSG_ERROR)
    err = error_of(h);
  zu::close(int(nl));
  return err;
}

}  // namespace zbpf
