// Stand-ins for the parts of the block layer still to come, named for the
// service each gives: disk entropy. Each
// is weak; the real one replaces it at link time, and its entry here is then
// deleted.
//
// No block driver exists yet, so nothing here is reachable from user space.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/backing-dev.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"
#include "partitions/check.h"

namespace zavik {

// ---- Disks ---------------------------------------------------------------------

// The disks' completion timing does not feed the entropy pool yet.
__weak void add_disk_randomness(gendisk *) {}
__weak void rand_initialize_disk(gendisk *) {}

}  // namespace zavik
