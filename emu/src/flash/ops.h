// The flash operations of one run, counted across every chip of the board:
// the operation log (--flash-log), operations chosen to fail (--flash-fail)
// and the power cut (--power-cut), which stops one operation part way.
#pragma once
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "common.h"
#include "device.h"

namespace zemu {

class FlashOps {
 public:
  enum class Outcome { Done, Fail, Cut };

  explicit FlashOps(DeviceContext& ctx) : ctx_(ctx) {}
  ~FlashOps();

  // Configuration, before the run.
  bool open_log(const std::string& path, std::string& err);
  void fail_at(u64 n) { fail_.insert(n); }
  void cut_at(u64 n, u64 seed) {
    cut_ = n;
    seed_ = seed;
  }
  // Called once the cut operation has left its partial result: the board
  // writes its files and the run ends.
  std::function<void()> on_cut;

  // A chip starts a program or erase of `len` bytes at `addr` (its own
  // address space: the NOR's bytes, the NAND file's offsets). The number is
  // the next in the run; the log gets its line.
  Outcome begin(const char* chip, const char* what, u64 addr, u64 len);
  // After begin() returned Cut: the chip decides each bit or byte it would
  // have changed with this; true keeps the change.
  bool cut_keeps();
  // The number of the last operation begun, and of the cut one (0: none).
  u64 count() const { return count_; }
  u64 cut_op() const { return cut_done_; }
  // The line that names the cut.
  const std::string& cut_line() const { return cut_line_; }
  void finish_cut();

 private:
  DeviceContext& ctx_;
  FILE* log_ = nullptr;
  u64 count_ = 0;
  std::set<u64> fail_;
  u64 cut_ = 0, seed_ = 0, rng_ = 0, cut_done_ = 0;
  std::string cut_line_;
};

}  // namespace zemu
