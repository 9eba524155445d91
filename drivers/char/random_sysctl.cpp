// Handlers of the kernel.random sysctls that read the pools or make UUIDs.
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/sysctl.h>
#include <zavik/uuid.h>

#include "random_internal.h"

namespace zavik {

unsigned char sysctl_bootid[16];

// The entropy count of the input pool in bits, as an integer entry.
int proc_do_entropy(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int entropy_count = input_pool.entropy_count >> 3;  // counted in eighths of a bit
  sysctl_table fake = *table;
  fake.data = &entropy_count;
  fake.maxlen = sizeof(entropy_count);
  return proc_dointvec(&fake, write, buffer, lenp, ppos);
}

// "boot_id" (data set) is made once; "uuid" (no data) is new on every read.
int proc_do_uuid(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  unsigned char buf[64], tmp_uuid[16];
  unsigned char *uuid = static_cast<unsigned char *>(table->data);
  if (!uuid) {
    uuid = tmp_uuid;
    generate_random_uuid(uuid);
  } else {
    irq_save_guard guard;
    if (!uuid[8])
      generate_random_uuid(uuid);
  }
  snprintf(reinterpret_cast<char *>(buf), sizeof(buf), "%pU", uuid);
  sysctl_table fake = *table;
  fake.data = buf;
  fake.maxlen = sizeof(buf);
  return proc_dostring(&fake, write, buffer, lenp, ppos);
}

}  // namespace zavik
