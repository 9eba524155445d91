// What the classic filter compiler and its packet-load routines share.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct skbuff;

// The packet-load routines (bpf_jit_asm.S). Called from generated code with
// a0 = packet buffer, a1 = offset, s0 = linear length, s1 = data and
// s7 = packet length; on success the value is in s3 and v0 is 0, on failure
// v0 is 1 and s3 is untouched. The positive entries take offsets >= 0, the
// negative ones offsets in -0x200000 .. -1, the plain ones any offset.
ZAVIK_ASM_LINKAGE void sk_load_word();
ZAVIK_ASM_LINKAGE void sk_load_half();
ZAVIK_ASM_LINKAGE void sk_load_byte();
ZAVIK_ASM_LINKAGE void sk_load_word_positive();
ZAVIK_ASM_LINKAGE void sk_load_half_positive();
ZAVIK_ASM_LINKAGE void sk_load_byte_positive();
ZAVIK_ASM_LINKAGE void sk_load_word_negative();
ZAVIK_ASM_LINKAGE void sk_load_half_negative();
ZAVIK_ASM_LINKAGE void sk_load_byte_negative();

// The kernel services the routines call, under names the assembly can use.
ZAVIK_ASM_LINKAGE int bpf_jit_copy_bits(const skbuff *skb, int offset, void *to, int len);
ZAVIK_ASM_LINKAGE void *bpf_jit_load_pointer_neg(const skbuff *skb, int k, unsigned int size);

}  // namespace zavik
