// Serial backends: the terminal (raw mode while the emulator runs), a file and a pty.
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace zemu {

namespace {

bool fd_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

class FdSerial : public SerialBackend {
 public:
  FdSerial(int in_fd, int out_fd, bool own) : in_(in_fd), out_(out_fd), own_(own) {}
  ~FdSerial() override {
    flush();
    if (own_) {
      if (out_ >= 0)
        close(out_);
      if (in_ >= 0 && in_ != out_)
        close(in_);
    }
  }
  void put(u8 c) override {
    buf_.push_back(char(c));
    if (c == '\n' || buf_.size() >= 256)
      flush();
  }
  void flush() override {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = write(out_, buf_.data() + off, buf_.size() - off);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;  // the reader went away: output is dropped like a cut line
      off += size_t(n);
    }
    buf_.clear();
  }
  int get() override {
    if (in_ < 0 || eof_)
      return -1;
    flush();  // show what was sent before reading what answers it
    if (!fd_readable(in_))
      return -1;
    u8 c;
    ssize_t n = read(in_, &c, 1);
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN)
        eof_ = true;
      return -1;
    }
    if (escape_ && c == 0x01 && !esc_pending_) {  // Ctrl-A: escape prefix
      esc_pending_ = true;
      return -1;
    }
    if (esc_pending_) {
      esc_pending_ = false;
      if (c == 'x' || c == 'X') {
        quit_requested = true;
        return -1;
      }
    }
    return c;
  }
  bool input_live() const override { return in_ >= 0 && !eof_; }
  int input_fd() const override { return eof_ ? -1 : in_; }
  bool escape_ = false;

 protected:
  int in_, out_;
  bool own_;
  bool eof_ = false;
  bool esc_pending_ = false;
  std::string buf_;
};

// The terminal: raw mode so keystrokes reach the guest; Ctrl-A x leaves.
class StdioSerial : public FdSerial {
 public:
  explicit StdioSerial(bool interactive) : FdSerial(interactive ? 0 : -1, 1, false) {
    if (interactive && isatty(0) && tcgetattr(0, &saved_) == 0) {
      struct termios raw = saved_;
      cfmakeraw(&raw);
      raw.c_oflag |= OPOST | ONLCR;
      tcsetattr(0, TCSANOW, &raw);
      raw_ = true;
      escape_ = true;
      std::fprintf(stderr, "zavik-emu: serial console on this terminal; Ctrl-A x quits\r\n");
    }
  }
  ~StdioSerial() override {
    flush();
    if (raw_)
      tcsetattr(0, TCSANOW, &saved_);
  }

 private:
  struct termios saved_ {};
  bool raw_ = false;
};

class CopiedSerial : public SerialBackend {
 public:
  CopiedSerial(std::unique_ptr<SerialBackend> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}
  ~CopiedSerial() override {
    write_copy();
    close(fd_);
  }
  // The copy is written first: a reader that stops the run on a line it
  // has read finds that line in the copy too.
  void put(u8 c) override {
    copy_.push_back(char(c));
    if (c == '\n' || copy_.size() >= 256)
      write_copy();
    inner_->put(c);
  }
  int get() override {
    write_copy();  // the console shows what was sent before reading: so does the copy
    int c = inner_->get();
    quit_requested = quit_requested || inner_->quit_requested;
    return c;
  }
  bool input_live() const override { return inner_->input_live(); }
  int input_fd() const override { return inner_->input_fd(); }
  void flush() override {
    write_copy();
    inner_->flush();
  }

 private:
  void write_copy() {
    size_t off = 0;
    while (off < copy_.size()) {
      ssize_t n = write(fd_, copy_.data() + off, copy_.size() - off);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      off += size_t(n);
    }
    copy_.clear();
  }
  std::unique_ptr<SerialBackend> inner_;
  int fd_;
  std::string copy_;
};

}  // namespace

std::unique_ptr<SerialBackend> copy_console_to(std::unique_ptr<SerialBackend> inner, const std::string& dir) {
  // One file per run: boards of one test that run at once never mix their lines.
  std::string path = dir + "/console-" + std::to_string(getpid()) + "-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::fprintf(stderr, "zavik-emu: cannot make a console copy in %s: %s\n", dir.c_str(), strerror(errno));
    return inner;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<CopiedSerial>(std::move(inner), fd);
}

std::unique_ptr<SerialBackend> make_serial(const std::string& spec, bool interactive_input) {
  if (spec == "stdio")
    return std::make_unique<StdioSerial>(interactive_input);
  if (spec.rfind("file:", 0) == 0) {
    std::string path = spec.substr(5);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "zavik-emu: cannot open serial output %s: %s\n", path.c_str(), strerror(errno));
      return nullptr;
    }
    return std::make_unique<FdSerial>(-1, fd, true);
  }
  if (spec == "pty") {
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) < 0) {
      std::fprintf(stderr, "zavik-emu: cannot open a pty: %s\n", strerror(errno));
      return nullptr;
    }
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
    // Keep the slave open so output written before a client attaches is not an error.
    std::fprintf(stderr, "zavik-emu: serial console on %s\n", name);
    fcntl(master, F_SETFL, O_NONBLOCK);
    auto s = std::make_unique<FdSerial>(master, master, true);
    (void)slave;
    return s;
  }
  std::fprintf(stderr, "zavik-emu: unknown serial backend '%s' (stdio, file:PATH or pty)\n", spec.c_str());
  return nullptr;
}

}  // namespace zemu
