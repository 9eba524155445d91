// GDB remote serial protocol stub over TCP: registers (the standard MIPS
// numbering: 32 GPRs, sr, lo, hi, bad, cause, pc, then FP), memory,
// breakpoints, continue and single-step.
#pragma once
#include <string>

#include "common.h"

namespace zemu {

class Machine;

class GdbStub {
 public:
  // Listens on port (0: any free port); the port in use is printed on stderr.
  bool listen_on(int port);
  int port() const { return port_; }

  // Waits for the debugger and serves it until it resumes the guest.
  // False: the session ended with kill (stop the emulator).
  bool serve_until_resume(Machine& m);
  // Reports a stop (signal number) and serves until the next resume.
  bool report_stop_and_serve(Machine& m, int sig);
  // The debugger sent an interrupt (Ctrl-C) while the guest runs.
  bool interrupt_pending();
  void report_exit(int code);

 private:
  // The largest packet body accepted (the PacketSize advertised); a longer
  // one is read to its end, discarded and answered E01.
  static constexpr size_t kMaxPacket = 0x4000;

  bool serve(Machine& m);
  // One byte from the connection, through a buffer (false: closed).
  bool get_byte(char& c);
  // The next packet, its checksum verified ('-' and a wait for the resend on
  // a mismatch); too_long is set for a packet over kMaxPacket.
  bool read_packet(std::string& out, bool& too_long);
  void send_packet(const std::string& data);
  std::string handle(Machine& m, const std::string& pkt, bool& resume, bool& quit);
  void single_step(Machine& m);

  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  bool stepping_ = false;
  bool detached_ = false;
  bool interrupted_ = false;
  char inbuf_[4096];
  size_t in_pos_ = 0, in_len_ = 0;
};

}  // namespace zemu
