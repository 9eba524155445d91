// Shared between tmpfs's page layer (shmem.cpp) and its file system
// (shmem_fs.cpp).
#pragma once

#include <zavik/fs.h>
#include <zavik/shmem_fs.h>
#include <zavik/wait.h>

namespace zavik {

// A preallocation or hole punch in progress, published through i_private.
struct shmem_falloc {
  wait_queue_head *waitq;  // only for a hole punch
  pgoff_t start;           // range being processed: [start, next)
  pgoff_t next;
  pgoff_t nr_falloced;     // pages newly preallocated
  pgoff_t nr_unswapped;    // preallocated pages reclaim tried to swap
};

extern const address_space_operations shmem_aops;

int shmem_setattr(dentry *d, iattr *attr);
int shmem_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned flags);
ssize_t shmem_file_read_iter(file_io_control *iocb, iov_iter *to);
loff_t shmem_file_llseek(file *f, loff_t offset, int whence);
int shmem_mmap(file *f, vm_area_struct *vma);
long shmem_fallocate(file *f, int mode, loff_t offset, loff_t len);
void shmem_set_vm_ops(vm_area_struct *vma);
// Drops a regular file's data and commitment on eviction.
void shmem_evict_data(inode *ino);
int shmem_acct_file_size(u32 flags, loff_t size);
void shmem_unacct_file_size(u32 flags, loff_t size);

}  // namespace zavik
