// The IPv4 neighbour table with its defaults; every device's IPv4 state
// takes its ARP parameters from it.
#include <net/arp.h>

#include <zavik/byteorder.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Supplies the single neighbour table for IPv4, keyed by the 4-byte address, with its hash and
// compare callbacks and default timings. The parameters embedded in the table are the defaults,
// while inetdev_init asks for a separate set for each device. Keys arrive as untyped bytes and are
// copied before hashing, so they need no alignment.
u32 arp_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd) {
  u32 key;
  memcpy(&key, pkey, 4);
  return arp_hashfn(key, dev, hash_rnd);
}

// Compares the address only; the device has to be matched by the caller.
bool arp_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 4); }

}  // namespace

// Times are in jiffies, hence the factors of HZ. The embedded parameters point back to the table
// that contains them.
neigh_table arp_tbl = {
    .family = 2,
    .entry_size = 0,
    .key_len = 4,
    .protocol = cpu_to_be16(0x0800),
    .hash = arp_hash,
    .key_eq = arp_key_eq,
    .constructor = nullptr,
    .entry_key = nullptr,
    .pconstructor = nullptr,
    .pdestructor = nullptr,
    .proxy_redo = nullptr,
    .id = "arp_cache",
    .parms =
        {
            .dev = nullptr,
            .list = {},
            .neigh_setup = nullptr,
            .neigh_cleanup = nullptr,
            .tbl = &arp_tbl,
            .sysctl_table = nullptr,
            .dead = 0,
            .refcnt = 0,
            .rcu_head_ = {},
            .reachable_time = 30 * HZ,
            .data = {3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 60 * HZ, 163840, 64, 1 * HZ, (8 * HZ) / 10, 1 * HZ},
            .data_state = 0,
        },
    .parms_list = {},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
    .last_flush = 0,
    .gc_work = {},
    .proxy_timer = {},
    .proxy_queue = {},
    .entries = 0,
    .last_rand = 0,
    .stats = nullptr,
    .nht = nullptr,
    .phash_buckets = nullptr,
};

void arp_tbl_init() { neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl); }

// Called when a device loses its IPv4 state or its routes are disabled, so that no neighbour
// entries outlast them.
void arp_ifdown(net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

}  // namespace zavik
