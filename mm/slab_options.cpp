// The slab allocator's command-line options: merging off, and the bounds of
// the slab geometry (page orders and objects per slab).
#include "slab.h"

#include <zavik/init.h>
#include <zavik/kernel.h>

namespace zavik {

bool slab_nomerge;
int slub_min_order;
int slub_max_order = 3;  // PAGE_ALLOC_COSTLY_ORDER
int slub_min_objects;    // 0: chosen from the processor count

namespace {
constexpr int MAX_ORDER = 11;
}  // namespace

// "slab_nomerge", "slub_nomerge".
__init int setup_slab_nomerge(char *) {
  slab_nomerge = true;
  return 1;
}

// "slub_min_order=".
__init int setup_slub_min_order(char *str) {
  get_option(&str, &slub_min_order);
  return 1;
}

// "slub_max_order=": no slab is larger than the page allocator's largest block.
__init int setup_slub_max_order(char *str) {
  get_option(&str, &slub_max_order);
  slub_max_order = min(slub_max_order, MAX_ORDER - 1);
  return 1;
}

// "slub_min_objects=".
__init int setup_slub_min_objects(char *str) {
  get_option(&str, &slub_min_objects);
  return 1;
}

}  // namespace zavik
