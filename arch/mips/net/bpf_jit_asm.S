/*
 * Packet loads for compiled classic filters.
 *
 * Called from generated code with a0 = packet buffer, a1 = offset and the
 * generated code's packet registers: s0 = linear length (len - data_len),
 * s1 = data. On success the big-endian value, zero-extended, is in s3 (the
 * accumulator) and v0 = 0; on failure v0 = 1 and s3 keeps its value. Only
 * s3 among the saved registers is written, and a0 comes back unchanged (the
 * generated code keeps the packet buffer there); the other temporaries,
 * a1-a3, v1 and ra's caller copy are the caller's to lose (the slow paths
 * call C).
 *
 * Packet data need not be aligned: words are read with lwl/lwr and halves
 * byte by byte.
 */
#include <asm/regdef.h>

	.set noreorder
	.set noat
	.text

#define FUNC(name) \
	.globl name; \
	.type name, @function; \
name:

/* s3 = the \size bytes at \base (unaligned), clobbering t1 and t2. */
	.macro READ size, base
	.if \size == 4
	lwl s3, 0(\base)
	lwr s3, 3(\base)
	.elseif \size == 2
	lbu t1, 0(\base)
	lbu t2, 1(\base)
	sll t1, t1, 8
	or s3, t1, t2
	.else
	lbu s3, 0(\base)
	.endif
	.endm

/*
 * The three entries of one size, and its two slow paths:
 *   sk_load_X: any offset; a negative one goes to the negative slow path.
 *   sk_load_X_positive: the offset is >= 0. Inside the linear part the
 *     bytes are read in place; else bpf_slow_path_X copies them with
 *     skb_copy_bits, which refuses bytes past the packet's end.
 *   sk_load_X_negative: the offset is in -0x200000 .. -1 (from the network
 *     or link-layer header); bpf_slow_path_X_neg checks that range first.
 */
	.macro LOAD name, size
	.align 2
FUNC(sk_load_\name)
	bltz a1, bpf_slow_path_\name\()_neg
	 nop
FUNC(sk_load_\name\()_positive)
	addiu t1, s0, -\size
	slt t1, t1, a1
	bnez t1, bpf_slow_path_\name
	 addu t0, s1, a1
	READ \size, t0
	jr ra
	 move v0, zero
	.size sk_load_\name, . - sk_load_\name

FUNC(bpf_slow_path_\name)
	addiu sp, sp, -32
	sw ra, 20(sp)
	sw a0, 24(sp)
	addiu a2, sp, 16
	jal bpf_jit_copy_bits
	 li a3, \size
	lw ra, 20(sp)
	bltz v0, 1f
	 lw a0, 24(sp)
	addiu t0, sp, 16
	READ \size, t0
	addiu sp, sp, 32
	jr ra
	 move v0, zero
1:	addiu sp, sp, 32
	jr ra
	 li v0, 1
	.size bpf_slow_path_\name, . - bpf_slow_path_\name

FUNC(bpf_slow_path_\name\()_neg)
	lui t0, 0xffe0
	slt t1, a1, t0
	bnez t1, fault
	 nop
FUNC(sk_load_\name\()_negative)
	addiu sp, sp, -24
	sw ra, 20(sp)
	sw a0, 16(sp)
	jal bpf_jit_load_pointer_neg
	 li a2, \size
	lw ra, 20(sp)
	lw a0, 16(sp)
	beqz v0, fault
	 addiu sp, sp, 24
	READ \size, v0
	jr ra
	 move v0, zero
	.size bpf_slow_path_\name\()_neg, . - bpf_slow_path_\name\()_neg
	.endm

	LOAD word, 4
	LOAD half, 2
	LOAD byte, 1

/* The common failure exit (local to this file). */
fault:
	jr ra
	 li v0, 1

