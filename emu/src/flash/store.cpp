// Flash contents kept in files.
#include "flash/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zemu {

namespace {

// Writes erased bytes from `from` up to `to` into fd.
bool pad_erased(int fd, size_t from, size_t to) {
  std::vector<u8> ff(1 << 20, 0xff);
  while (from < to) {
    size_t n = std::min(ff.size(), to - from);
    ssize_t w = pwrite(fd, ff.data(), n, static_cast<off_t>(from));
    if (w <= 0)
      return false;
    from += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

FlashStore::~FlashStore() { close(); }

void FlashStore::close() {
  if (data_) {
    if (shared_)
      msync(data_, size_, MS_SYNC);
    munmap(data_, size_);
  }
  data_ = nullptr;
  size_ = 0;
  shared_ = false;
}

void FlashStore::sync() {
  if (data_ && shared_)
    msync(data_, size_, MS_SYNC);
}

bool FlashStore::open_memory(size_t size, std::string& err) {
  close();
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    err = std::string("cannot allocate flash memory: ") + std::strerror(errno);
    return false;
  }
  data_ = static_cast<u8*>(p);
  size_ = size;
  std::memset(data_, 0xff, size);
  return true;
}

bool FlashStore::open_file(const std::string& path, size_t size, bool private_copy, std::string& err) {
  close();
  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    err = "flash file " + path + " is not a regular file";
    return false;
  }
  if (exists && static_cast<u64>(st.st_size) > size) {
    err = "flash file " + path + " is larger than the chip (" + std::to_string(size) + " bytes)";
    return false;
  }
  if (private_copy) {
    // A copy in this run's memory: the file's bytes, erased beyond them.
    if (!open_memory(size, err))
      return false;
    if (!exists)
      return true;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      err = "cannot open flash file " + path + ": " + std::strerror(errno);
      close();
      return false;
    }
    size_t done = 0, want = static_cast<size_t>(st.st_size);
    while (done < want) {
      ssize_t r = pread(fd, data_ + done, want - done, static_cast<off_t>(done));
      if (r <= 0)
        break;
      done += static_cast<size_t>(r);
    }
    ::close(fd);
    if (done != want) {
      err = "cannot read flash file " + path;
      close();
      return false;
    }
    return true;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    err = "cannot open flash file " + path + " for writing: " + std::strerror(errno) +
          " (--flash-private works on a copy)";
    return false;
  }
  size_t have = exists ? static_cast<size_t>(st.st_size) : 0;
  if (have < size && !pad_erased(fd, have, size)) {
    err = "cannot extend flash file " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    err = "cannot map flash file " + path + ": " + std::strerror(errno);
    return false;
  }
  data_ = static_cast<u8*>(p);
  size_ = size;
  shared_ = true;
  return true;
}

}  // namespace zemu
