// Mount and unmount: the journal heads and the start-up of a mount.
#include <zavik/errno.h>
#include <zavik/slab.h>

#include "ubifs.h"

namespace zavik {

int ubifs_alloc_jheads(ubifs_info *c) {
  c->jheads = static_cast<ubifs_jhead *>(kcalloc(c->jhead_cnt, sizeof(ubifs_jhead), GFP_KERNEL));
  if (!c->jheads)
    return -ENOMEM;
  for (int i = 0; i < c->jhead_cnt; i++) {
    INIT_LIST_HEAD(&c->jheads[i].buds_list);
    int err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
    if (err)
      return err;
    c->jheads[i].wbuf.jhead = i;
    c->jheads[i].grouped = 1;
  }
  c->jheads[GCHD].wbuf.no_timer = 1;
  c->jheads[GCHD].grouped = 0;
  return 0;
}

void ubifs_free_jheads(ubifs_info *c) {
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
    hrtimer_cancel(&c->jheads[i].wbuf.timer);
    kfree(c->jheads[i].wbuf.buf);
    kfree(c->jheads[i].wbuf.inodes);
  }
  kfree(c->jheads);
  c->jheads = nullptr;
}

}  // namespace zavik
