// Counting, logging, failing and cutting flash operations.
#include "flash/ops.h"

#include <cerrno>
#include <cstring>

namespace zemu {

FlashOps::~FlashOps() {
  if (log_)
    std::fclose(log_);
}

bool FlashOps::open_log(const std::string& path, std::string& err) {
  log_ = std::fopen(path.c_str(), "w");
  if (!log_) {
    err = "cannot open flash log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

FlashOps::Outcome FlashOps::begin(const char* chip, const char* what, u64 addr, u64 len) {
  const u64 n = ++count_;
  const u64 cycles = ctx_.now(), hz = ctx_.cpu_hz();
  const u64 ns = hz ? (cycles / hz) * 1'000'000'000 + (cycles % hz) * 1'000'000'000 / hz : 0;
  Outcome o = n == cut_ ? Outcome::Cut : fail_.count(n) ? Outcome::Fail : Outcome::Done;
  if (log_) {
    std::fprintf(log_, "%llu %s %s 0x%08llx %llu %llu.%09llu%s\n", (unsigned long long)n, chip, what,
                 (unsigned long long)addr, (unsigned long long)len, (unsigned long long)(ns / 1'000'000'000),
                 (unsigned long long)(ns % 1'000'000'000),
                 o == Outcome::Fail ? " fail" : o == Outcome::Cut ? " cut" : "");
    std::fflush(log_);
  }
  if (o == Outcome::Cut) {
    // A generator of its own per cut: the same seed and operation give the
    // same partial result in every run.
    rng_ = (seed_ ^ (n * 0x9e3779b97f4a7c15ull)) | 1;
    cut_done_ = n;
    char line[160];
    std::snprintf(line, sizeof line, "power cut at flash operation %llu (%s %s 0x%08llx, %llu bytes)",
                  (unsigned long long)n, chip, what, (unsigned long long)addr, (unsigned long long)len);
    cut_line_ = line;
  }
  return o;
}

bool FlashOps::cut_keeps() {
  // xorshift64*
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return ((rng_ * 0x2545f4914f6cdd1dull) >> 63) != 0;
}

void FlashOps::finish_cut() {
  if (on_cut)
    on_cut();
}

}  // namespace zemu
