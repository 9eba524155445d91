// Test controls of the host packet buffers: a linear buffer of a given size
// whose tail the attribute writers extend.
#pragma once

#include <stddef.h>

namespace zavik {

struct skbuff;

namespace host {

// A linear buffer with room for size bytes, its data start aligned to
// data_align (so tests can place the tail at a chosen alignment).
skbuff *skb_alloc(size_t size, size_t data_align = 8);
void skb_free(skbuff *skb);
unsigned char *skb_data(skbuff *skb);
size_t skb_len(const skbuff *skb);
// Marks the buffer as carrying data_len bytes in page fragments.
void skb_set_data_len(skbuff *skb, size_t data_len);

}  // namespace host
}  // namespace zavik
