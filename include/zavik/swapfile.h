// Swap areas: the on-disk header of an area, the area record with its
// per-slot use map, cluster records and extents, and the calls that
// allocate, count and release slots.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/swapops.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct address_space;
struct block_device;
struct file;
struct page;
struct sysinfo;

inline constexpr unsigned MAX_SWAP_BADPAGES = 637;

// Page 0 of an area, as it lies on disk.
union swap_header {
  struct {
    char reserved[4096 - 10];
    char magic[10];  // "SWAPSPACE2"
  } magic;
  struct {
    char bootbits[1024];
    u32 version;
    u32 last_page;
    u32 nr_badpages;
    unsigned char sws_uuid[16];
    unsigned char sws_volume[16];
    u32 padding[117];
    u32 badpages[1];
  } info;
};

// Checks a header read into memory (a header of the other byte order is
// turned around in place) against the largest usable area and, when not 0,
// the size of its file in pages. Gives the number of slots the area covers
// (the last usable page + 1, capped at max_swapfile_size), or 0 after saying
// why it was refused.
unsigned long read_swap_header(swap_header *hdr, unsigned long max_swapfile_size, unsigned long file_pages,
                               bool regular_file);

// ---- The area record ----------------------------------------------------------

// Area flags.
inline constexpr unsigned long SWP_USED = 0x1;         // record in use
inline constexpr unsigned long SWP_WRITEOK = 0x2;      // slots may be allocated
inline constexpr unsigned long SWP_DISCARDABLE = 0x4;
inline constexpr unsigned long SWP_DISCARDING = 0x8;
inline constexpr unsigned long SWP_SOLIDSTATE = 0x10;  // cluster allocation
inline constexpr unsigned long SWP_CONTINUED = 0x20;   // count continuation pages exist
inline constexpr unsigned long SWP_BLKDEV = 0x40;
inline constexpr unsigned long SWP_FILE = 0x80;        // the file system's swap_activate accepted the file
inline constexpr unsigned long SWP_AREA_DISCARD = 0x100;
inline constexpr unsigned long SWP_PAGE_DISCARD = 0x200;
inline constexpr unsigned long SWP_STABLE_WRITES = 0x400;
inline constexpr unsigned long SWP_SCANNING = 0x800;   // counted: one unit per running scan

// Bytes of the use map.
inline constexpr unsigned char SWAP_MAP_MAX = 0x3e;    // the highest plain count
inline constexpr unsigned char SWAP_MAP_BAD = 0x3f;    // bad or reserved slot
inline constexpr unsigned char SWAP_HAS_CACHE = 0x40;  // in the swap cache, or allocated and unreleased
inline constexpr unsigned char COUNT_CONTINUED = 0x80;
inline constexpr unsigned char SWAP_MAP_SHMEM = 0xbf;  // held by a tmpfs file
inline constexpr unsigned char SWAP_CONT_MAX = 0x7f;   // the highest digit of a continuation page

inline constexpr unsigned SWAPFILE_CLUSTER = 256;
inline constexpr unsigned SWAP_BATCH = 64;
inline constexpr unsigned LATENCY_LIMIT = 256;

// Cluster record: bits 31..8 the used-slot count or the next cluster of a
// list, bits 7..0 the flags.
inline constexpr unsigned CLUSTER_FLAG_FREE = 0x1;
inline constexpr unsigned CLUSTER_FLAG_NEXT_NULL = 0x2;
struct swap_cluster_info {
  u32 word;
};
struct swap_cluster_list {
  swap_cluster_info head;
  swap_cluster_info tail;
};
// The processor's current cluster (flag next-is-none: none) and its next slot.
struct swap_percpu_cluster {
  swap_cluster_info index;
  unsigned int next;
};

// A run of slots on consecutive disk pages.
struct swap_extent {
  list_head list;
  unsigned long start_page;
  unsigned long nr_pages;
  sector_t start_block;
};

struct swap_info_struct {
  unsigned long flags;
  signed short prio;
  list_head list;  // on swap_active_head, highest priority first
  signed char type;
  unsigned int max;
  unsigned char *swap_map;
  swap_cluster_info *cluster_info;
  swap_cluster_list free_clusters;
  unsigned int lowest_bit;
  unsigned int highest_bit;
  unsigned int pages;
  unsigned int inuse_pages;
  unsigned int cluster_next;
  unsigned int cluster_nr;
  swap_percpu_cluster *percpu_cluster;
  swap_extent *curr_swap_extent;
  swap_extent first_swap_extent;
  block_device *bdev;
  file *swap_file;
  unsigned int old_block_size;
  work_struct discard_work;
  swap_cluster_list discard_clusters;
  list_head avail_list;  // on swap_avail_head (one node)
  int avail_key;         // the available list's order: lower first
  int active_key;
};

// The area table and its counters.
extern swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern list_head swap_active_head;
extern list_head *swap_avail_heads;
extern int least_priority;
extern int nr_rotate_swap;
extern unsigned long swapfile_maximum_size;

// The largest number of slots a page-table entry can name.
unsigned long generic_max_swapfile_size();
unsigned long max_swapfile_size();

// The area of an entry, or NULL for a type out of range or an unused record.
swap_info_struct *swp_swap_info(swp_entry_t entry);
swap_info_struct *page_swap_info(page *p);

// ---- Building an area's map -------------------------------------------------------

// Fills the map and the cluster records of an area whose header was read
// (maxpages slots): the header slot, bad pages and the tail of the last
// cluster are reserved; the extents are set up (their number and the disk
// span they cover stored); free clusters are listed from cluster_next's
// column. The usable slots, or a negative error.
int setup_swap_map_and_extents(swap_info_struct *si, swap_header *hdr, unsigned char *swap_map,
                               swap_cluster_info *cluster_info, unsigned long maxpages, sector_t *span,
                               int *nr_extents);
// Links an area in at prio (negative: the next automatic priority) and
// counts its slots as free.
void enable_swap_info(swap_info_struct *si, int prio, unsigned char *swap_map, swap_cluster_info *cluster_info);
// Takes an area out of allocation before its slots are brought back; undone
// by reinsert_swap_info.
void disable_swap_info(swap_info_struct *si);
void reinsert_swap_info(swap_info_struct *si);
// A free record (reused, or appended to the table), or an error pointer.
swap_info_struct *alloc_swap_info();

// Adds a run of slots in slot order: 1 for a new extent, 0 if it extended
// the last one, -ENOMEM.
int add_swap_extent(swap_info_struct *si, unsigned long start_page, unsigned long nr_pages, sector_t start_block);
void destroy_swap_extents(swap_info_struct *si);
// The disk page that holds a swap-cache page's slot.
sector_t map_swap_page(page *p, block_device **bdev);
sector_t map_swap_entry(swp_entry_t entry, block_device **bdev);

// ---- Slots --------------------------------------------------------------------

// Up to n (at most 64) single slots marked SWAP_HAS_CACHE; how many. A
// request for whole clusters (cluster_size > 1) gets none.
int get_swap_pages(int n, int cluster_size, swp_entry_t entries[]);
swp_entry_t get_swap_page_of_type(int type);
// Really frees slots held back by the slot caches.
void swapcache_free_entries(swp_entry_t *entries, int n);
// Drops one use / the swap-cache use.
void swap_free(swp_entry_t entry);
void put_swap_page(page *p, swp_entry_t entry);
// Adds one use, attaching a continuation page if needed: 0 or an error.
[[nodiscard]] int swap_duplicate(swp_entry_t entry);
// Claims the swap-cache use: 0, -EEXIST if held, -ENOENT for a free slot.
[[nodiscard]] int swapcache_prepare(swp_entry_t entry);
// Turns a slot's single use into a tmpfs file's hold.
void swap_shmem_alloc(swp_entry_t entry);
[[nodiscard]] int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
// The map byte without the cache bit; the full count with continuations.
int page_swapcount(page *p);
int __swp_swapcount(swp_entry_t entry);
int swp_swapcount(swp_entry_t entry);
// The slot's map byte without the cache bit: 0 for a bad entry.
int __swap_count(swp_entry_t entry);
// A locked swap-cache page whose slot has no other use leaves the cache: 1.
int try_to_free_swap(page *p);
bool reuse_swap_page(page *p, int *total_map_swapcount);
// For a page-table entry being removed: drops its use and a swap-cache page
// nobody needs; whether the entry named a valid area.
int free_swap_and_cache(swp_entry_t entry);
void swap_discard_work(work_struct *work);

// ---- Totals -------------------------------------------------------------------

bool has_usable_swap();
// Whether more than half of all swap is in use.
bool vm_swap_full();
void si_swapinfo(sysinfo *val);

// Brings every slot of an area back into memory: 0, -EINTR or -ENOMEM.
int try_to_unuse(unsigned int type);

// An area on a non-rotational device: cluster records for maxpages slots,
// the processor's cluster and a random first slot. 0 or -ENOMEM.
int swap_setup_clusters(swap_info_struct *si, unsigned long maxpages, swap_cluster_info **cluster_info);

// The system calls: 0 or a negative error.
ZAVIK_ASM_LINKAGE long sys_swapon(const char __user *specialfile, int swap_flags);
ZAVIK_ASM_LINKAGE long sys_swapoff(const char __user *specialfile);

inline constexpr int SWAP_FLAG_PREFER = 0x8000;
inline constexpr int SWAP_FLAG_PRIO_MASK = 0x7fff;
inline constexpr int SWAP_FLAG_DISCARD = 0x10000;
inline constexpr int SWAP_FLAG_DISCARD_ONCE = 0x20000;
inline constexpr int SWAP_FLAG_DISCARD_PAGES = 0x40000;
inline constexpr int SWAP_FLAGS_VALID = 0x7ffff;

}  // namespace zavik
