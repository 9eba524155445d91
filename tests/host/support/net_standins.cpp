// Host halves of the services packet buffers call in routes, connection
// tracking, zerocopy sends and sockets; tests that need more define their own.
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/mm_types.h>
#include <zavik/skbuff.h>

namespace zavik {

__weak void dst_clone(dst_entry *) {}
__weak void dst_release(dst_entry *) {}
__weak void nf_conntrack_destroy(void *) {}
__weak int skb_copy_ubufs(skbuff *, gfp_t) { return -ENOMEM; }
__weak void skb_zcopy_clear(skbuff *skb, bool) { skb_shinfo(skb)->tx_flags &= ~(SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG); }
__weak void sock_edemux(skbuff *) {}
__weak void netdev_rx_csum_fault(net_device *) {}
// Data areas carved from pages (the page allocator owns the real one).
__weak void page_frag_free(void *addr) { put_page(virt_to_page(addr)); }

}  // namespace zavik
