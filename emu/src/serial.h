// Host side of a serial line: where the UART's transmitted bytes go and where
// received bytes come from (the terminal, a file, a pty, or a buffer in tests).
#pragma once
#include <memory>
#include <string>

#include "common.h"

namespace zemu {

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  virtual void put(u8 c) = 0;
  // Next received byte, or -1 when none is waiting now.
  virtual int get() { return -1; }
  // True while input may still arrive (a terminal, a pty, unread buffer).
  virtual bool input_live() const { return false; }
  // Descriptor to wait on for input in real-time mode, or -1.
  virtual int input_fd() const { return -1; }
  virtual void flush() {}
  // The user asked to leave (the escape sequence on an interactive terminal).
  bool quit_requested = false;
};

// Output to a string; input from a string (tests).
class BufferSerial : public SerialBackend {
 public:
  std::string out;
  std::string in;
  size_t in_pos = 0;
  void put(u8 c) override { out.push_back(char(c)); }
  int get() override { return in_pos < in.size() ? u8(in[in_pos++]) : -1; }
  bool input_live() const override { return in_pos < in.size(); }
};

// The console as given, with every byte it carries also written to a file of
// its own in the directory `dir` (whole lines at a time, so a run killed part
// way still leaves every line its reader saw). Returns the inner backend
// unchanged, with a message on stderr, when no file can be made there.
std::unique_ptr<SerialBackend> copy_console_to(std::unique_ptr<SerialBackend> inner, const std::string& dir);

// spec: "stdio", "file:PATH" or "pty". Returns null with a message on stderr
// for a bad spec or an unusable file.
std::unique_ptr<SerialBackend> make_serial(const std::string& spec, bool interactive_input);

}  // namespace zemu
