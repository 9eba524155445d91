// tmpfs: files kept only in memory, their pages swap-backed in each file's
// page cache.
#pragma once

#include <zavik/fs.h>
#include <zavik/xattr.h>
#include <zavik/list.h>
#include <zavik/types.h>
#include <zavik/uidgid.h>

namespace zavik {

struct vm_area_struct;
struct vm_fault;
struct user_struct;

// Seal bits.
inline constexpr u32 SEAL_SEAL = 0x1;
inline constexpr u32 SEAL_SHRINK = 0x2;
inline constexpr u32 SEAL_GROW = 0x4;
inline constexpr u32 SEAL_WRITE = 0x8;

// memfd_create flags.
inline constexpr unsigned MFD_CLOEXEC = 0x1;
inline constexpr unsigned MFD_ALLOW_SEALING = 0x2;
inline constexpr unsigned MFD_HUGETLB = 0x4;

// shmem_inode_info flags (the area flags of the same meaning).
inline constexpr u32 SHMEM_LOCKED = 0x2000;
inline constexpr u32 SHMEM_NORESERVE = 0x200000;

inline constexpr unsigned long TMPFS_MAGIC = 0x01021994;
inline constexpr loff_t SHMEM_MAX_BYTES = 0xFFFFFFFF000LL;

// The tmpfs part of an inode; the inode record follows it.
struct shmem_inode_info {
  u32 seals;
  u32 flags;
  u32 alloced;   // data pages owned, in the cache or on swap
  u32 swapped;   // of them on swap
  list_head shrinklist;
  list_head swaplist;
  simple_xattrs xattrs;  // "security." and "trusted." attributes
  inode vfs_inode;
};

inline shmem_inode_info *SHMEM_I(inode *ino) { return container_of(ino, shmem_inode_info, vfs_inode); }

// One mount.
struct shmem_sb_info {
  unsigned long max_blocks;  // page limit, 0 = unlimited
  long used_blocks;          // pages charged
  unsigned long max_inodes;  // inode limit, 0 = unlimited
  unsigned long free_inodes;
  umode_t mode;              // of the root directory
  unsigned char huge;
  kuid_t uid;
  kgid_t gid;
};

// Page-lookup modes of shmem_getpage.
enum sgp_type {
  SGP_READ = 0,    // not past the size; a hole gives no page
  SGP_CACHE = 1,   // not past the size; a hole is allocated
  SGP_NOHUGE = 2,
  SGP_HUGE = 3,
  SGP_WRITE = 4,   // may go past the size; a new page is left not up to date
  SGP_FALLOC = 5,  // like write; an old not-up-to-date page is zeroed
};

int shmem_init();
// Fills a tmpfs super block (also the root file system's when that is tmpfs).
int shmem_fill_super(super_block *sb, void *data, int silent);
int shmem_getpage(inode *ino, pgoff_t index, page **pagep, sgp_type sgp);
int shmem_getpage_gfp(inode *ino, pgoff_t index, page **pagep, sgp_type sgp, gfp_t gfp, vm_area_struct *vma,
                      vm_fault *vmf, unsigned int *fault_type);
page *shmem_read_mapping_page_gfp(address_space *mapping, pgoff_t index, gfp_t gfp);
bool shmem_mapping(address_space *mapping);
void shmem_truncate_range(inode *ino, loff_t lstart, loff_t lend);
file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(vm_area_struct *vma);
unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags);
long shmem_fcntl(file *f, unsigned cmd, unsigned long arg);
int shmem_add_seals(file *f, unsigned seals);
int shmem_get_seals(file *f);
// SysV segment locking (the locked-memory charge goes to user).
int shmem_lock(file *f, int lock, user_struct *user);
void shmem_unlock_mapping(address_space *mapping);
// Swap-off hands over a locked swap-cache page whose slot a tmpfs file
// holds; the page is put back in its file, unlocked and released. 0 or
// -ENOMEM.
struct swp_entry_t;
int shmem_unuse(swp_entry_t entry, page *p);

}  // namespace zavik
