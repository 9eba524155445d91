// Log dumpers: clients that save the log when the system panics, oopses or
// restarts.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

enum kmsg_dump_reason {
  KMSG_DUMP_UNDEF = 0,
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_RESTART = 4,
  KMSG_DUMP_HALT = 5,
  KMSG_DUMP_POWEROFF = 6,
};

// A registered client. Its range [cur, next) is valid only while active,
// that is while its dump runs; dump must not sleep.
struct kmsg_dump_client {
  list_head list;
  void (*dump)(kmsg_dump_client *client, kmsg_dump_reason reason);
  int reason_limit;  // the highest reason wanted; 0: every reason dumped
  u8 active;
  u8 registered;
  u32 cur_idx;
  u32 next_idx;
  u64 cur_seq;
  u64 next_seq;
};

// Hands the log to every registered client for the reason. Reasons above
// KMSG_DUMP_OOPS are dumped only with printk.always_kmsg_dump on.
void kmsg_dump(kmsg_dump_reason reason);

// 0, -EINVAL without a dump operation, -EBUSY when registered already.
int kmsg_dump_register(kmsg_dump_client *client);
// 0 or -EINVAL; returns after a grace period, so no dump still uses it.
int kmsg_dump_unregister(kmsg_dump_client *client);

// One record, oldest first ("<N>" prefixes with syslog set).
bool kmsg_dump_get_line(kmsg_dump_client *client, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line_nolock(kmsg_dump_client *client, bool syslog, char *line, size_t size, size_t *len);
// The newest records of the range that fit, in one block; the next call
// returns the block before it.
bool kmsg_dump_get_buffer(kmsg_dump_client *client, bool syslog, char *buf, size_t size, size_t *len);
// Resets the range to [clear position, newest].
void kmsg_dump_rewind(kmsg_dump_client *client);
void kmsg_dump_rewind_nolock(kmsg_dump_client *client);

}  // namespace zavik
