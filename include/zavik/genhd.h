// Disks and partitions as the request layer sees them: the capacity, the
// partition table it remaps sectors through, and each partition's I/O
// statistics and in-flight counts.
#pragma once

#include <zavik/device.h>
#include <zavik/percpu-refcount.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct request_queue;
struct block_device;
struct hd_geometry;
struct module;

inline constexpr int BDEVNAME_SIZE = 32;
// Majors from this one up are refused; "blkext" holds the extended numbers.
inline constexpr int BLKDEV_MAJOR_MAX = 512;
inline constexpr unsigned int BLOCK_EXT_MAJOR = 259;

// Per-partition statistics, index 0 read and 1 write.
struct disk_stats {
  unsigned long sectors[2];
  unsigned long ios[2];
  unsigned long merges[2];
  unsigned long ticks[2];
  unsigned long io_ticks;       // ticks with at least one request in flight
  unsigned long time_in_queue;  // ticks weighted by the number in flight
};

// What a partition table says of a partition beyond its extent.
struct partition_meta_info {
  char uuid[37];  // text, empty when the table has none
  u8 volname[64];
};

struct hd_struct {
  u64 start_sect;  // in 512-byte sectors
  u64 nr_sects;
  u64 alignment_offset;     // bytes, from the queue limits at creation
  unsigned int discard_alignment;
  device __dev;             // class "block"; the disk's own device for part0
  kobject *holder_dir;      // "holders"
  int policy;               // nonzero: read-only
  int partno;      // 0: the whole disk
  partition_meta_info *info;
  unsigned long stamp;  // tick of the last rounding
  int in_flight[2];
  disk_stats dkstats;
  percpu_ref ref;  // defers deletion until I/O that mapped to it is done
  struct gendisk *disk;  // the disk it belongs to
  rcu_head rcu_head_;
};

struct disk_part_tbl {
  rcu_head rcu;
  int len;             // entries in part
  hd_struct *last_lookup;  // the partition the last sector lookup hit
  hd_struct **part;    // part[0] is the whole disk's part0
};

// A disk driver's operations; empty slots are not called.
struct block_device_operations {
  int (*open)(block_device *bdev, unsigned int mode);
  void (*release)(struct gendisk *disk, unsigned int mode);
  int (*rw_page)(block_device *bdev, u64 sector, page *pg, bool is_write);
  int (*ioctl)(block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
  int (*compat_ioctl)(block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
  unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
  int (*media_changed)(struct gendisk *disk);
  void (*unlock_native_capacity)(struct gendisk *disk);
  int (*revalidate_disk)(struct gendisk *disk);
  int (*getgeo)(block_device *bdev, hd_geometry *geo);
  void (*swap_slot_free_notify)(block_device *bdev, unsigned long slot);
  module *owner;
  const void *pr_ops;
};

struct disk_events;

struct badblocks;

struct gendisk {
  int major;
  int first_minor;
  int minors;  // numbers the driver reserves; 1: no partitions
  char disk_name[32];
  char *(*devnode)(struct gendisk *gd, umode_t *mode);
  unsigned int events;        // events the disk can report
  unsigned int async_events;  // those it reports without polling
  disk_part_tbl *part_tbl;
  hd_struct part0;
  const block_device_operations *fops;
  request_queue *queue;
  void *private_data;
  int flags;
  kobject *slave_dir;  // "slaves"
  void *random;        // entropy-timing state, or NULL
  disk_events *ev;
  int node_id;
  badblocks *bb;  // the disk's bad-block list, or NULL
};

inline gendisk *part_to_disk(hd_struct *part) { return part->disk; }
inline device *part_to_dev(hd_struct *part) { return &part->__dev; }
inline device *disk_to_dev(gendisk *disk) { return &disk->part0.__dev; }
inline hd_struct *dev_to_part(device *dev) { return container_of(dev, hd_struct, __dev); }
inline gendisk *dev_to_disk(device *dev) { return dev_to_part(dev)->disk; }
inline u32 part_devt(hd_struct *part) { return part->__dev.devt; }
inline u32 disk_devt(gendisk *disk) { return disk->part0.__dev.devt; }
inline int get_disk_ro(gendisk *disk) { return disk->part0.policy; }
inline u64 get_capacity(const gendisk *disk) { return disk->part0.nr_sects; }
inline void set_capacity(gendisk *disk, u64 size) { disk->part0.nr_sects = size; }

// Statistics changes go to the partition and, for a real partition, to the
// whole disk as well.
#define part_stat_add(disk, part, field, addnd)           \
  do {                                                    \
    (part)->dkstats.field += (addnd);                     \
    if ((part)->partno)                                   \
      (disk)->part0.dkstats.field += (addnd);             \
  } while (0)
#define part_stat_inc(disk, part, field) part_stat_add(disk, part, field, 1)

// The partition record of number partno (0: part0), or NULL.
hd_struct *__disk_get_part(gendisk *disk, int partno);
// The partition that holds the sector, or part0.
hd_struct *disk_map_sector_rcu(gendisk *disk, u64 sector);
// Partition references taken by the accounting of requests.
inline bool hd_struct_try_get(hd_struct *part) { return percpu_ref_tryget_live(&part->ref); }
inline void hd_struct_get(hd_struct *part) { percpu_ref_get(&part->ref); }
inline void hd_struct_put(hd_struct *part) { percpu_ref_put(&part->ref); }
void part_inc_in_flight(request_queue *q, hd_struct *part, int rw);
void part_dec_in_flight(request_queue *q, hd_struct *part, int rw);
// In-flight counts of the partition and of its whole disk (inflight[1]).
void part_in_flight(request_queue *q, hd_struct *part, unsigned int inflight[2]);
// The disk's name with a partition suffix, into buf (at least 32 bytes).
char *disk_name(gendisk *hd, int partno, char *buf);
// The block device's name (disk and partition) into buf (at least 32 bytes).
const char *bdevname(block_device *bdev, char *buf);
// Reads and writes in flight, separately.
void part_in_flight_rw(request_queue *q, hd_struct *part, unsigned int inflight[2]);
inline constexpr int GENHD_FL_REMOVABLE = 0x1;
inline constexpr int GENHD_FL_UP = 0x10;
inline constexpr int GENHD_FL_SUPPRESS_PARTITION_INFO = 0x20;
inline constexpr int GENHD_FL_EXT_DEVT = 0x40;
inline constexpr int GENHD_FL_NATIVE_CAPACITY = 0x80;
inline constexpr int GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100;
inline constexpr int GENHD_FL_NO_PART_SCAN = 0x200;
inline constexpr int DISK_MAX_PARTS = 256;
// The largest number of partitions of the disk (0: none).
inline int disk_max_parts(const gendisk *disk) {
  return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
// Grows the partition table to hold partno; 0, -EINVAL or -ENOMEM.
int disk_expand_part_tbl(gendisk *disk, int partno);
void add_disk_randomness(gendisk *disk);
// Allocates the disk's entropy-timing state (may leave it NULL).
void rand_initialize_disk(gendisk *disk);
void set_device_ro(block_device *bdev, int flag);
int bdev_read_only(block_device *bdev);

// Partitioning is possible: more than one number and scanning allowed.
inline bool disk_part_scan_enabled(const gendisk *disk) {
  return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}

// Disks: allocation (minors clamped to 256), registration and removal.
gendisk *alloc_disk(int minors);
gendisk *alloc_disk_node(int minors, int node_id);
void device_add_disk(device *parent, gendisk *disk);
inline void add_disk(gendisk *disk) { device_add_disk(nullptr, disk); }
void del_gendisk(gendisk *disk);
// The disk of a device number with a reference, and the partition number.
gendisk *get_gendisk(u32 devt, int *partno);
kobject *get_disk(gendisk *disk);
void put_disk(gendisk *disk);
// A partition with a reference on its device (disk_put_part drops it), or NULL.
hd_struct *disk_get_part(gendisk *disk, int partno);
void disk_put_part(hd_struct *part);
block_device *bdget_disk(gendisk *disk, int partno);
void set_disk_ro(gendisk *disk, int flag);
int invalidate_partition(gendisk *disk, int partno);
// The device number of partition partno of the disk named name, or 0.
u32 blk_lookup_devt(const char *name, int partno);
// Every disk and partition with its size, name and UUID, for the root mount's
// failure message.
void printk_all_partitions();
// Device numbers of partitions: in the disk's range or extended (major 259).
int blk_alloc_devt(hd_struct *part, u32 *devt);
void blk_free_devt(u32 devt);
void blk_register_region(u32 devt, unsigned long range, module *owner,
                         kobject *(*probe)(u32, int *, void *), int (*lock)(u32, void *), void *data);
void blk_unregister_region(u32 devt, unsigned long range);

// Walking a disk's partitions.
inline constexpr unsigned int DISK_PITER_REVERSE = 1;
inline constexpr unsigned int DISK_PITER_INCL_EMPTY = 2;
inline constexpr unsigned int DISK_PITER_INCL_PART0 = 4;
inline constexpr unsigned int DISK_PITER_INCL_EMPTY_PART0 = 8;
struct disk_part_iter {
  gendisk *disk;
  hd_struct *part;
  int idx;
  unsigned int flags;
};
void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned int flags);
hd_struct *disk_part_iter_next(disk_part_iter *piter);
void disk_part_iter_exit(disk_part_iter *piter);

// Partitions: add_partition's flags, scanning, adding and deleting.
// Set by the "gpt" boot option (force_gpt_fn).
extern bool force_gpt;
int force_gpt_fn(char *str);

inline constexpr int ADDPART_FLAG_RAID = 1;
inline constexpr int ADDPART_FLAG_WHOLEDISK = 2;
hd_struct *add_partition(gendisk *disk, int partno, u64 start, u64 len, int flags, partition_meta_info *info);
void delete_partition(gendisk *disk, int partno);
int rescan_partitions(gendisk *disk, block_device *bdev);
int invalidate_partitions(gendisk *disk, block_device *bdev);
bool disk_unlock_native_capacity(gendisk *disk);
void __delete_partition(percpu_ref *ref);
// The statistics and in-flight lines of "stat" and "inflight".
ssize_t part_size_show(device *dev, device_attribute *attr, char *buf);
ssize_t part_stat_show(device *dev, device_attribute *attr, char *buf);
ssize_t part_inflight_show(device *dev, device_attribute *attr, char *buf);
extern const device_type part_type;

// Block majors: 0 asks for a dynamic one (returned), else 0 or an error.
struct seq_file;
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
// The lines of /proc/devices for one block major.
void blkdev_show(seq_file *seqf, loff_t offset);
// The device class of disks and partitions.
struct class_;
extern class_ block_class;
// "unknown-block(major,minor)" into a 32-byte buffer.
const char *__bdevname(u32 dev, char *buffer);

// Disk events: a medium changed, or the user asked for an eject. A disk
// whose driver has check_events polls it and tells user space by change
// uevents; blocking stops the polling (it nests) and a clear returns and
// forgets the pending events of mask.
inline constexpr unsigned int DISK_EVENT_MEDIA_CHANGE = 1u << 0;
inline constexpr unsigned int DISK_EVENT_EJECT_REQUEST = 1u << 1;
void disk_block_events(gendisk *disk);
void disk_unblock_events(gendisk *disk);
void disk_flush_events(gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(gendisk *disk, unsigned int mask);

}  // namespace zavik
