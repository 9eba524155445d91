// Host half of the disk events' default-interval parameter for programs
// without the block layer: the plain unsigned long operations, since no disk
// is there to poll again. Weak: the block layer's own test links the real one.
#include <zavik/moduleparam.h>

namespace zavik {

__weak extern const kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {.set = param_set_ulong,
                                                                             .get = param_get_ulong};

}  // namespace zavik
