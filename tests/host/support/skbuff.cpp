// Host half of the packet-buffer set-up the netlink attribute tests use: a
// linear buffer record with head, data, tail and end over a guarded area; the
// network core's own skb_put extends it.
#include <stdlib.h>
#include <string.h>

#include <host/skbuff.h>
#include <zavik/skbuff.h>

namespace zavik {

skbuff *host::skb_alloc(size_t size, size_t data_align) {
  auto *skb = static_cast<skbuff *>(calloc(1, sizeof(skbuff)));
  // 16 spare bytes let the data start at data_align + 0..15 past a
  // 16-byte boundary; past end lies a guard zone of 64 bytes.
  size_t total = (size + 16 + 64 + 15) & ~size_t{15};
  skb->head = static_cast<unsigned char *>(aligned_alloc(16, total));
  memset(skb->head, 0xa5, total);
  skb->data = skb->head + (data_align % 16);
  skb->tail = skb->data;
  skb->end = skb->data + size;
  return skb;
}

void host::skb_free(skbuff *skb) {
  free(skb->head);
  free(skb);
}

unsigned char *host::skb_data(skbuff *skb) { return skb->data; }
size_t host::skb_len(const skbuff *skb) { return skb->len; }
void host::skb_set_data_len(skbuff *skb, size_t data_len) {
  skb->data_len = static_cast<u32>(data_len);
  skb->len += static_cast<u32>(data_len);
}

}  // namespace zavik
