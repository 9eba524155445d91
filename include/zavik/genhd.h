// Disks and partitions as the request layer sees them: the capacity, the
// partition table it remaps sectors through, and each partition's I/O
// statistics and in-flight counts.
#pragma once

#include <zavik/percpu-refcount.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct request_queue;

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

struct hd_struct {
  u64 start_sect;  // in 512-byte sectors
  u64 nr_sects;
  int partno;      // 0: the whole disk
  unsigned long stamp;  // tick of the last rounding
  int in_flight[2];
  disk_stats dkstats;
  percpu_ref ref;  // defers deletion until I/O that mapped to it is done
  struct gendisk *disk;  // the disk it belongs to
};

struct disk_part_tbl {
  rcu_head rcu;
  int len;             // entries in part
  hd_struct *last_lookup;  // the partition the last sector lookup hit
  hd_struct **part;    // part[0] is the whole disk's part0
};

struct gendisk {
  int major;
  int first_minor;
  int minors;
  char disk_name[32];
  disk_part_tbl *part_tbl;
  hd_struct part0;
  request_queue *queue;
  void *private_data;
  int flags;
};

inline gendisk *part_to_disk(hd_struct *part) { return part->disk; }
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

}  // namespace zavik
