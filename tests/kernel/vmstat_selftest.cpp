// Self-tests of the memory counters' file and work queue after start-up:
// /proc/vmstat lists every named counter once with the write-back
// thresholds last, and draining all per-CPU lists runs in the memory work
// queue; the fragmentation files in debugfs agree with each other.
#include <zavik/gfp.h>
#include <zavik/mmzone.h>
#include <zavik/selftest.h>
#include <zavik/kernel.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

char text[4096];

// Parses one zone line of an "extfrag" file: the zone name and the index
// of each order in thousandths; the rest of the text, or nullptr.
char *parse_index_line(char *p, char *name, int *index) {
  if (strncmp(p, "Node 0, zone ", 13))
    return nullptr;
  p += 13;
  while (*p == ' ')
    p++;
  char *name_end = strchr(p, ' ');
  if (!name_end || name_end - p > 15)
    return nullptr;
  memcpy(name, p, name_end - p);
  name[name_end - p] = '\0';
  p = name_end + 1;
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    const bool negative = *p == '-';
    if (negative)
      p++;
    if (p[0] < '0' || p[0] > '9' || p[1] != '.' || p[5] != ' ')
      return nullptr;
    int thousandths;
    p[5] = '\0';
    if (kstrtoint(p + 2, 10, &thousandths) || thousandths > 999)
      return nullptr;
    index[order] = (negative ? -1 : 1) * ((p[0] - '0') * 1000 + thousandths);
    p += 6;
  }
  return *p == '\n' ? p + 1 : nullptr;
}

}  // namespace

ZAVIK_SELFTEST(vmstat_proc_file, selftest_stage::late) {
  long len = read_pseudo("proc", "vmstat", text, sizeof(text));
  SELFTEST_CHECK(len > 0);
  // One "name value" line per named entry, in table order.
  int line = 0;
  int entry = 0;
  unsigned long last_two[2] = {};
  for (char *p = text; *p; line++) {
    char *end = strchr(p, '\n');
    SELFTEST_CHECK(end);
    *end = '\0';
    while (!*vmstat_text[entry])
      entry++;
    const size_t n = strlen(vmstat_text[entry]);
    SELFTEST_CHECK(!strncmp(p, vmstat_text[entry], n) && p[n] == ' ');
    unsigned long value;
    SELFTEST_CHECK_EQ(kstrtoul(p + n + 1, 10, &value), 0);
    if (entry >= NR_VMSTAT_ITEMS - 2)
      last_two[entry - (NR_VMSTAT_ITEMS - 2)] = value;
    entry++;
    p = end + 1;
  }
  SELFTEST_CHECK_EQ(line, NR_VMSTAT_ITEMS - 1);
  SELFTEST_CHECK_EQ(entry, NR_VMSTAT_ITEMS);
  // The thresholds are the write-back ones of the moment (free memory moved
  // by at most the read's own allocations since).
  unsigned long background, dirty;
  global_dirty_limits(&background, &dirty);
  SELFTEST_CHECK(background > 0 && background < dirty);
  SELFTEST_CHECK(last_two[0] + 8 >= dirty && last_two[0] <= dirty + 8);
  SELFTEST_CHECK(last_two[1] + 8 >= background && last_two[1] <= background + 8);
  return 0;
}

// A freed frame waits on its zone's per-CPU list until a drain gives it
// back to the buddy lists; the drain of all lists is the work queue's.
ZAVIK_SELFTEST(vmstat_drain_all_pages, selftest_stage::late) {
  SELFTEST_CHECK(mm_percpu_wq);
  page *p = alloc_pages(GFP_KERNEL, 0);
  SELFTEST_CHECK(p);
  zone *z = page_zone(p);
  __free_pages(p, 0);
  SELFTEST_CHECK(z->pageset->count > 0);
  drain_all_pages(nullptr);
  SELFTEST_CHECK_EQ(z->pageset->count, 0);
  return 0;
}

// Per populated zone, the unusable index grows with the order and stays
// within 0..1; the fragmentation index is -1 wherever a block of the order
// is free (unusable below 1), else within 0..1.
ZAVIK_SELFTEST(vmstat_extfrag_files, selftest_stage::late) {
  static char frag[1024];
  long len = read_pseudo("debugfs", "extfrag/unusable_index", text, sizeof(text));
  SELFTEST_CHECK(len > 0);
  SELFTEST_CHECK(read_pseudo("debugfs", "extfrag/extfrag_index", frag, sizeof(frag)) > 0);
  char *u = text, *f = frag;
  int zones = 0;
  for (zone *z = NODE_DATA(0)->node_zones; z < NODE_DATA(0)->node_zones + MAX_NR_ZONES; z++) {
    if (!populated_zone(z))
      continue;
    char uname[16], fname[16];
    int unusable[MAX_ORDER], fragmentation[MAX_ORDER];
    u = parse_index_line(u, uname, unusable);
    f = parse_index_line(f, fname, fragmentation);
    SELFTEST_CHECK(u && f);
    SELFTEST_CHECK(!strcmp(uname, z->name) && !strcmp(fname, z->name));
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      SELFTEST_CHECK(unusable[order] >= 0 && unusable[order] <= 1000);
      SELFTEST_CHECK(!order || unusable[order] >= unusable[order - 1]);
      if (unusable[order] < 1000)
        SELFTEST_CHECK_EQ(fragmentation[order], -1000);
      else
        SELFTEST_CHECK(fragmentation[order] >= 0 && fragmentation[order] <= 1000);
    }
    zones++;
  }
  SELFTEST_CHECK(zones > 0);
  SELFTEST_CHECK(!*u && !*f);
  return 0;
}

}  // namespace zavik
