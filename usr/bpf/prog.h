/* What the test image's eBPF programs are compiled against: fixed-width
 * integers, the helpers they call (by number), the map definition the loader
 * (usr/include/zbpf.h) reads from the "maps" section, the section macros that
 * name a program's type, the two contexts and the verdicts. Nothing else is
 * included: these programs see no system header. */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

/* One map of the object: 20 bytes in the "maps" section, in this order. */
struct map_def {
  u32 type, key_size, value_size, max_entries, map_flags;
};
enum { MAP_HASH = 1, MAP_ARRAY = 2 };
enum { UPDATE_ANY = 0, UPDATE_NOEXIST = 1, UPDATE_EXIST = 2 };

/* A map: MAP(name) = {MAP_HASH, 4, 8, 16, 0}; */
#define MAP(name) struct map_def name __attribute__((section("maps"), used))
/* A program: the section's name up to the first '/' is its type for the
 * loader: "socket" a socket filter, "xdp" an XDP program. */
#define PROGRAM(sec) __attribute__((section(sec), used))
#define LICENSE(text) char license_text[] __attribute__((section("license"), used)) = text

/* Helpers, called by number; each takes and returns 64-bit values. */
static void *(*const map_lookup)(void *map, const void *key) = (void *)1;
static long (*const map_update)(void *map, const void *key, const void *value, u64 flags) = (void *)2;
static long (*const map_delete)(void *map, const void *key) = (void *)3;
static long (*const skb_load_bytes)(void *ctx, u32 off, void *to, u32 len) = (void *)26;

/* The packet context's first fields (socket filters) and the XDP context. */
struct skb_ctx {
  u32 len, pkt_type, mark, queue_mapping, protocol;
};
struct xdp_ctx {
  u32 data, data_end;
};
enum { XDP_ABORTED = 0, XDP_DROP = 1, XDP_PASS = 2, XDP_TX = 3 };

#define ntohs(x) (x) /* the board is big-endian: network order is ours */
#define htons(x) (x)
