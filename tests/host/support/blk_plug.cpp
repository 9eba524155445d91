// Host half of task plugs for programs without the block layer: no block
// device exists there, so a plug never holds anything. Weak: the block
// layer's own test links the real plugging code.
#include <zavik/blkdev.h>

namespace zavik {

__weak void blk_start_plug(blk_plug *plug) {
  INIT_LIST_HEAD(&plug->list);
  INIT_LIST_HEAD(&plug->mq_list);
  INIT_LIST_HEAD(&plug->cb_list);
}
__weak void blk_finish_plug(blk_plug *) {}
__weak void blk_flush_plug_list(blk_plug *, bool) {}

}  // namespace zavik
