// Host half of the packet-buffer services the netlink attribute writers use:
// a linear buffer with head, data, tail and end, and skb_put's fatal check.
#include <stdlib.h>
#include <string.h>

#include <host/skbuff.h>
#include <zavik/bug.h>
#include <zavik/netlink.h>

namespace zavik {

struct sk_buff {
  unsigned char *head;
  unsigned char *data;
  unsigned char *tail;
  unsigned char *end;
  size_t len;
  size_t data_len;
};

sk_buff *host::skb_alloc(size_t size, size_t data_align) {
  auto *skb = static_cast<sk_buff *>(calloc(1, sizeof(sk_buff)));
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

void host::skb_free(sk_buff *skb) {
  free(skb->head);
  free(skb);
}

unsigned char *host::skb_data(sk_buff *skb) { return skb->data; }
size_t host::skb_len(const sk_buff *skb) { return skb->len; }
void host::skb_set_data_len(sk_buff *skb, size_t data_len) {
  skb->data_len = data_len;
  skb->len += data_len;
}

unsigned char *skb_put(sk_buff *skb, unsigned int len) {
  unsigned char *start = skb->tail;
  BUG_ON(skb->data_len);
  BUG_ON(skb->tail + len > skb->end);
  skb->tail += len;
  skb->len += len;
  return start;
}

int skb_tailroom(const sk_buff *skb) { return skb->data_len ? 0 : static_cast<int>(skb->end - skb->tail); }

unsigned char *skb_tail_pointer(const sk_buff *skb) { return skb->tail; }

}  // namespace zavik
