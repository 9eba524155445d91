// Shared by the self-tests that read and write a file through its own
// operations from kernel memory.
#pragma once

#include <zavik/fs.h>
#include <zavik/uio.h>

namespace zavik {

// One read or write of n bytes at pos through the file's iterator calls.
inline ssize_t file_io(file *f, bool write, loff_t pos, void *buf, size_t n) {
  kvec v = {buf, n};
  iov_iter it;
  iov_iter_kvec(&it, ITER_KVEC | (write ? WRITE : READ), &v, 1, n);
  file_io_control req = {};
  req.ki_filp = f;
  req.ki_pos = pos;
  return write ? f->f_op->write_iter(&req, &it) : f->f_op->read_iter(&req, &it);
}

}  // namespace zavik
