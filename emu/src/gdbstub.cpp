// GDB remote stub.
#include "gdbstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "machine.h"

namespace zemu {

namespace {

constexpr unsigned kNumRegs = 72;  // 32 GPRs, sr lo hi bad cause pc, 32 FP, fsr fir
// Stop replies: the signal numbers the debugger expects for an interrupt
// (Ctrl-C from its side) and for a trap (a breakpoint, a finished step).
constexpr const char* kStopInterrupted = "S02";
constexpr const char* kStopTrapped = "S05";

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex32(u32 v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return hexval(c) >= 0; });
}

bool parse_hex(const std::string& s, size_t& pos, u32& out) {
  u32 v = 0;
  size_t start = pos;
  while (pos < s.size() && hexval(s[pos]) >= 0)
    v = (v << 4) | u32(hexval(s[pos++]));
  out = v;
  return pos > start;
}

u32 get_reg(Machine& m, unsigned n) {
  Cpu& c = m.cpu;
  if (n < 32) return c.r[n];
  switch (n) {
    case 32: return c.status;
    case 33: return c.lo;
    case 34: return c.hi;
    case 35: return c.badvaddr;
    case 36: return c.read_cp0(cp0::CAUSE, c.cycles);
    case 37: return c.pc;
    case 71: return 0;  // no FPU
    default: return 0;
  }
}

void set_reg(Machine& m, unsigned n, u32 v) {
  Cpu& c = m.cpu;
  if (n > 0 && n < 32) c.r[n] = v;
  else if (n == 32) c.write_cp0(cp0::STATUS, v, c.cycles);
  else if (n == 33) c.lo = v;
  else if (n == 34) c.hi = v;
  else if (n == 35) c.badvaddr = v;
  else if (n == 36) c.write_cp0(cp0::CAUSE, v, c.cycles);
  else if (n == 37) {
    c.pc = v;
    c.in_delay = false;
  }
}

}  // namespace

bool GdbStub::listen_on(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(u16(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(listen_fd_, 1) < 0) {
    std::fprintf(stderr, "zavik-emu: gdb: cannot listen on port %d: %s\n", port, strerror(errno));
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  std::fprintf(stderr, "zavik-emu: gdb: listening on port %d\n", port_);
  return true;
}

bool GdbStub::get_byte(char& c) {
  while (in_pos_ == in_len_) {
    ssize_t n = read(fd_, inbuf_, sizeof inbuf_);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    in_pos_ = 0;
    in_len_ = size_t(n);
  }
  c = inbuf_[in_pos_++];
  return true;
}

bool GdbStub::read_packet(std::string& out, bool& too_long) {
  for (;;) {
    out.clear();
    too_long = false;
    char c;
    do {
      if (!get_byte(c))
        return false;
      if (c == 0x03) {
        out.assign(1, char(0x03));
        return true;
      }
    } while (c != '$');
    // The body up to '#'; past the limit the rest is only summed.
    std::string body;
    u8 sum = 0;
    for (;;) {
      if (!get_byte(c))
        return false;
      if (c == '#')
        break;
      sum = u8(sum + u8(c));
      if (body.size() < kMaxPacket)
        body.push_back(c);
      else
        too_long = true;
    }
    char ck[2];
    if (!get_byte(ck[0]) || !get_byte(ck[1]))
      return false;
    int hi = hexval(ck[0]), lo = hexval(ck[1]);
    if (hi < 0 || lo < 0 || u8(hi << 4 | lo) != sum) {
      if (write(fd_, "-", 1) != 1)
        return false;
      continue;  // the debugger sends it again
    }
    if (write(fd_, "+", 1) != 1)
      return false;
    // Escapes (binary packets): '}' x -> x ^ 0x20.
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '}' && i + 1 < body.size())
        out.push_back(char(body[++i] ^ 0x20));
      else
        out.push_back(body[i]);
    }
    return true;
  }
}

void GdbStub::send_packet(const std::string& data) {
  u8 sum = 0;
  for (char c : data)
    sum = u8(sum + u8(c));
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum);
  std::string pkt;
  pkt.reserve(data.size() + 4);
  pkt.push_back('$');
  pkt.append(data);
  pkt.append(tail, 3);
  for (int tries = 0; tries < 3; ++tries) {
    if (write(fd_, pkt.data(), pkt.size()) != ssize_t(pkt.size()))
      return;
    char c;
    // Wait for the acknowledgement.
    for (;;) {
      if (!get_byte(c))
        return;
      if (c == '+')
        return;
      if (c == '-')
        break;
      if (c == 0x03)
        interrupted_ = true;
    }
  }
}

bool GdbStub::interrupt_pending() {
  if (fd_ < 0 || detached_)
    return false;
  if (interrupted_) {
    interrupted_ = false;
    return true;
  }
  if (in_pos_ < in_len_) {
    if (inbuf_[in_pos_] != 0x03)
      return false;
    ++in_pos_;
    return true;
  }
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0)
    return false;
  char c;
  if (recv(fd_, &c, 1, MSG_PEEK) == 1 && c == 0x03) {
    (void)!read(fd_, &c, 1);
    return true;
  }
  return false;
}

void GdbStub::report_exit(int code) {
  if (fd_ < 0 || detached_)
    return;
  char b[8];
  std::snprintf(b, sizeof b, "W%02x", code & 0xFF);
  send_packet(b);
}

bool GdbStub::serve_until_resume(Machine& m) {
  if (fd_ < 0) {
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0)
      return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::fprintf(stderr, "zavik-emu: gdb: debugger attached\n");
  }
  return serve(m);
}

bool GdbStub::report_stop_and_serve(Machine& m, int sig) {
  if (fd_ < 0 || detached_)
    return true;
  char b[8];
  std::snprintf(b, sizeof b, "S%02x", sig);
  send_packet(b);
  return serve(m);
}

void GdbStub::single_step(Machine& m) {
  Cpu& c = m.cpu;
  std::vector<u32> bps;
  bps.swap(c.breakpoints);
  for (int i = 0; i < 100000; ++i) {
    StopReason r = c.step();
    if (r != StopReason::Wait)
      break;
    // Waiting: let time pass to the next event so an interrupt can end it.
    u64 next = std::min(m.events.next_time(), c.timer_deadline());
    if (next == ~0ull)
      break;
    c.cycles = std::max(c.cycles, next);
    c.update_timer(c.cycles);
    m.events.run_due(c.cycles);
  }
  c.breakpoints.swap(bps);
  c.step_over_breakpoint = true;
}

bool GdbStub::serve(Machine& m) {
  std::string pkt;
  for (;;) {
    bool too_long;
    if (!read_packet(pkt, too_long)) {
      std::fprintf(stderr, "zavik-emu: gdb: connection closed\n");
      close(fd_);
      fd_ = -1;
      detached_ = true;
      m.cpu.breakpoints.clear();
      return true;  // the guest runs on without the debugger
    }
    if (pkt == "\x03") {
      send_packet(kStopInterrupted);
      continue;
    }
    if (too_long) {
      send_packet("E01");
      continue;
    }
    bool resume = false, quit = false;
    std::string reply = handle(m, pkt, resume, quit);
    if (quit)
      return false;
    if (resume) {
      if (stepping_) {
        stepping_ = false;
        single_step(m);
        send_packet(kStopTrapped);
        continue;
      }
      return true;
    }
    send_packet(reply);
    if (detached_) {
      close(fd_);
      fd_ = -1;
      m.cpu.breakpoints.clear();
      return true;
    }
  }
}

std::string GdbStub::handle(Machine& m, const std::string& p, bool& resume, bool& quit) {
  Cpu& c = m.cpu;
  if (p.empty())
    return "";
  switch (p[0]) {
    case '?': return kStopTrapped;
    case 'g': {
      std::string s;
      for (unsigned i = 0; i < kNumRegs; ++i)
        s += hex32(get_reg(m, i));
      return s;
    }
    case 'G': {
      // Every register of the 'g' layout, all hex; nothing is set unless the
      // whole packet is sound.
      std::string_view d(p);
      d.remove_prefix(1);
      if (d.size() < 38 * 8 || d.size() > kNumRegs * 8 || d.size() % 8 || !all_hex(d))
        return "E01";
      for (unsigned i = 0; i < 38; ++i)
        set_reg(m, i, u32(std::strtoul(std::string(d.substr(i * 8, 8)).c_str(), nullptr, 16)));
      return "OK";
    }
    case 'p': {
      size_t pos = 1;
      u32 n;
      if (!parse_hex(p, pos, n))
        return "E01";
      return hex32(n < kNumRegs ? get_reg(m, n) : 0);
    }
    case 'P': {
      size_t pos = 1;
      u32 n, v;
      if (!parse_hex(p, pos, n) || pos >= p.size() || p[pos] != '=')
        return "E01";
      ++pos;
      if (!parse_hex(p, pos, v) || pos != p.size())
        return "E01";
      set_reg(m, n, v);
      return "OK";
    }
    case 'm': {
      size_t pos = 1;
      u32 addr, len;
      if (!parse_hex(p, pos, addr) || p[pos++] != ',' || !parse_hex(p, pos, len) || len > 4096)
        return "E01";
      std::vector<u8> buf(len);
      if (!c.debug_read(addr, buf.data(), len))
        return "E14";
      std::string s;
      char b[3];
      for (u8 x : buf) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
      }
      return s;
    }
    case 'M': {
      size_t pos = 1;
      u32 addr, len;
      if (!parse_hex(p, pos, addr) || p[pos++] != ',' || !parse_hex(p, pos, len) || p[pos++] != ':')
        return "E01";
      std::string_view d(p);
      d.remove_prefix(pos);
      if (d.size() != 2 * u64(len) || !all_hex(d))
        return "E01";  // not exactly len bytes of hex
      std::vector<u8> buf(len);
      for (u32 i = 0; i < len; ++i)
        buf[i] = u8(hexval(d[2 * i]) << 4 | hexval(d[2 * i + 1]));
      return c.debug_write(addr, buf.data(), len) ? "OK" : "E14";
    }
    case 'c':
    case 's': {
      if (p.size() > 1) {
        size_t pos = 1;
        u32 addr;
        if (parse_hex(p, pos, addr)) {
          c.pc = addr;
          c.in_delay = false;
        }
      }
      stepping_ = p[0] == 's';
      resume = true;
      return "";
    }
    case 'v':
      if (p == "vCont?")
        return "vCont;c;C;s;S";
      if (p.rfind("vCont;", 0) == 0) {
        char action = p.size() > 6 ? p[6] : 'c';
        stepping_ = action == 's' || action == 'S';
        resume = true;
        return "";
      }
      if (p.rfind("vKill", 0) == 0) {
        quit = true;
        return "OK";
      }
      return "";
    case 'Z':
    case 'z': {
      if (p.size() < 2 || (p[1] != '0' && p[1] != '1'))
        return "";
      size_t pos = 3;
      u32 addr;
      if (!parse_hex(p, pos, addr))
        return "E01";
      auto& bp = c.breakpoints;
      if (p[0] == 'Z') {
        if (std::find(bp.begin(), bp.end(), addr) == bp.end())
          bp.push_back(addr);
      } else {
        bp.erase(std::remove(bp.begin(), bp.end(), addr), bp.end());
      }
      return "OK";
    }
    case 'k':
      quit = true;
      return "";
    case 'D':
      detached_ = true;
      return "OK";
    case 'H': return "OK";
    case 'T': return "OK";
    case 'q':
      if (p.rfind("qSupported", 0) == 0)
        return "PacketSize=4000";
      if (p == "qAttached")
        return "1";
      if (p == "qC")
        return "QC1";
      if (p == "qfThreadInfo")
        return "m1";
      if (p == "qsThreadInfo")
        return "l";
      return "";
    default: return "";
  }
}

}  // namespace zemu
