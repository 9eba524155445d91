// The processor-information files: /proc/cpuinfo's sequential-file steps and
// the debugfs table of the segment configuration.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct seq_file;

// What the cpuinfo chain's callbacks get: the file and the processor number.
struct proc_cpuinfo_notifier_args {
  seq_file *m;
  unsigned long n;
};
int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v);

// /proc/cpuinfo: position 0 is processor 0 (cookie 1); any other position ends the file.
void *c_start(seq_file *m, loff_t *pos);
void *c_next(seq_file *m, void *v, loff_t *pos);
void c_stop(seq_file *m, void *v);
int show_cpuinfo(seq_file *m, void *v);

// The segment table (processors with segmentation control).
int show_segments(seq_file *m, void *v);
// One segment configuration (16 bits) as a table row tail.
void build_segment_config(char *str, size_t size, unsigned int cfg);

}  // namespace zavik
