// Where a flash chip keeps its bytes: a file mapped into memory, so that
// every program and erase reaches the file at once and a reboot or a later
// run sees it; or a private copy that nothing writes back.
#pragma once
#include <string>

#include "common.h"

namespace zemu {

class FlashStore {
 public:
  FlashStore() = default;
  ~FlashStore();
  FlashStore(const FlashStore&) = delete;
  FlashStore& operator=(const FlashStore&) = delete;

  // Erased memory of `size` bytes, kept by no file.
  bool open_memory(size_t size, std::string& err);
  // The file at `path` as the chip's `size` bytes. A missing file is created
  // erased; a shorter one is padded with erased bytes (0xff); a longer one
  // is refused. With private_copy the file is only read: changes stay in
  // this run's memory.
  bool open_file(const std::string& path, size_t size, bool private_copy, std::string& err);

  u8* data() { return data_; }
  const u8* data() const { return data_; }
  size_t size() const { return size_; }
  // Pushes what the chip changed out to the file (the run ends, or is cut).
  void sync();

 private:
  void close();
  u8* data_ = nullptr;
  size_t size_ = 0;
  bool shared_ = false;  // mapped from the file with changes written back
};

}  // namespace zemu
