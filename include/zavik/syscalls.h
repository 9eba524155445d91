// The file system calls as kernel code calls them (start-up's console and root
// set-up, the initial-image unpacker): kernel threads run with the kernel's
// address limit, so the "user" pointers may name kernel memory. Each returns
// 0, a descriptor or a byte count, or a negative error.
#pragma once

#include <zavik/compiler.h>
#include <zavik/fs.h>
#include <zavik/types.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_open(const char __user *filename, int flags, umode_t mode);
ZAVIK_ASM_LINKAGE long sys_close(unsigned int fd);
ZAVIK_ASM_LINKAGE long sys_sync();
ZAVIK_ASM_LINKAGE long sys_syncfs(int fd);
ZAVIK_ASM_LINKAGE long sys_fsync(unsigned int fd);
ZAVIK_ASM_LINKAGE long sys_fdatasync(unsigned int fd);
ZAVIK_ASM_LINKAGE long sys_sync_file_range(int fd, unsigned long, unsigned long off_high, unsigned long off_low,
                                           unsigned long n_high, unsigned long n_low, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_dup(unsigned int fildes);
ZAVIK_ASM_LINKAGE long sys_dup2(unsigned int oldfd, unsigned int newfd);
ZAVIK_ASM_LINKAGE long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
ZAVIK_ASM_LINKAGE long sys_write(unsigned int fd, const char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_access(const char __user *filename, int mode);
ZAVIK_ASM_LINKAGE long sys_chdir(const char __user *filename);
ZAVIK_ASM_LINKAGE long sys_chroot(const char __user *filename);
ZAVIK_ASM_LINKAGE long sys_ftruncate(unsigned int fd, unsigned long length);
ZAVIK_ASM_LINKAGE long sys_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen);
ZAVIK_ASM_LINKAGE long sys_fallocate(int fd, int mode, unsigned long off_high, unsigned long off_low,
                                     unsigned long len_high, unsigned long len_low);
ZAVIK_ASM_LINKAGE long sys_fchmod(unsigned int fd, umode_t mode);
ZAVIK_ASM_LINKAGE long sys_fchown(unsigned int fd, u32 user, u32 group);
ZAVIK_ASM_LINKAGE long sys_mkdir(const char __user *pathname, umode_t mode);
// dev: the 32-bit user format, (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12).
ZAVIK_ASM_LINKAGE long sys_mknod(const char __user *filename, umode_t mode, unsigned int dev);
ZAVIK_ASM_LINKAGE long sys_symlink(const char __user *oldname, const char __user *newname);
ZAVIK_ASM_LINKAGE long sys_readlink(const char __user *path, char __user *buf, int bufsiz);
ZAVIK_ASM_LINKAGE long sys_link(const char __user *oldname, const char __user *newname);
ZAVIK_ASM_LINKAGE long sys_unlink(const char __user *pathname);
ZAVIK_ASM_LINKAGE long sys_rmdir(const char __user *pathname);
ZAVIK_ASM_LINKAGE long sys_chmod(const char __user *filename, umode_t mode);
ZAVIK_ASM_LINKAGE long sys_chown(const char __user *filename, u32 user, u32 group);
ZAVIK_ASM_LINKAGE long sys_lchown(const char __user *filename, u32 user, u32 group);
ZAVIK_ASM_LINKAGE long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type,
                                 unsigned long flags, void __user *data);

}  // namespace zavik
