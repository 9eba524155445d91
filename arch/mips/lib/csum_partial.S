/*
 * Internet checksum partial sums (MIPS32r2, big-endian): csum_partial and
 * the copy-with-checksum routines behind the network stack and the I/O
 * vector iterator.
 *
 * The data are summed as big-endian 32-bit words with end-around carry; the
 * result is not folded. The order of the word additions does not change the
 * result, so blocks are summed in whatever order suits the loop. The block
 * loops add each word to the 64-bit HI:LO pair (maddu by 1, one instruction
 * a word); the carries collect in HI, and HI + LO with end-around carry is
 * the same sum, since 2^32 = 1 in the ones' complement arithmetic.
 *
 * The user-copy forms list every access in the exception table. Their
 * fix-ups need no fault address: within a unit (a block of words, a word,
 * the tail) all loads come before any store and the sum is only updated
 * after the stores, so at a fault the cursors and the sum still describe the
 * unit's start. A load fault then copies and sums byte by byte from there up
 * to the first unreadable byte and zero-fills the rest of the destination.
 */
#include <asm/regdef.h>

#define EFAULT 14

	.set noreorder
	.set noat

/* sum += reg with end-around carry; clobbers v1. */
	.macro ADDC sum, reg
	addu \sum, \sum, \reg
	sltu v1, \sum, \reg
	addu \sum, \sum, v1
	.endm

/* An access that may fault, resuming at \handler. */
	.macro EX insn, reg, addr, handler
9:	\insn \reg, \addr
	.section __ex_table, "a"
	.align 2
	.word 9b, \handler
	.previous
	.endm

/* Eight words at \off(a0) added to HI:LO (t9 holds 1). */
	.macro CSUM_CHUNK off
	lw t0, (\off + 0)(a0)
	lw t1, (\off + 4)(a0)
	lw t2, (\off + 8)(a0)
	lw t3, (\off + 12)(a0)
	maddu t0, t9
	lw t0, (\off + 16)(a0)
	maddu t1, t9
	lw t1, (\off + 20)(a0)
	maddu t2, t9
	lw t2, (\off + 24)(a0)
	maddu t3, t9
	lw t3, (\off + 28)(a0)
	maddu t0, t9
	maddu t1, t9
	maddu t2, t9
	maddu t3, t9
	.endm

/*
 * Eight words from \off(a0) to \off(a1), all loads before the stores, then
 * added to HI:LO (v1 holds 1); a load fault resumes at \handler.
 */
	.macro CC_UNIT off, handler
	EX lw, t0, (\off + 0)(a0), \handler
	EX lw, t1, (\off + 4)(a0), \handler
	EX lw, t2, (\off + 8)(a0), \handler
	EX lw, t3, (\off + 12)(a0), \handler
	EX lw, t4, (\off + 16)(a0), \handler
	EX lw, t5, (\off + 20)(a0), \handler
	EX lw, t6, (\off + 24)(a0), \handler
	EX lw, t7, (\off + 28)(a0), \handler
	EX sw, t0, (\off + 0)(a1), .Lcc_store_fault
	EX sw, t1, (\off + 4)(a1), .Lcc_store_fault
	EX sw, t2, (\off + 8)(a1), .Lcc_store_fault
	EX sw, t3, (\off + 12)(a1), .Lcc_store_fault
	EX sw, t4, (\off + 16)(a1), .Lcc_store_fault
	EX sw, t5, (\off + 20)(a1), .Lcc_store_fault
	EX sw, t6, (\off + 24)(a1), .Lcc_store_fault
	EX sw, t7, (\off + 28)(a1), .Lcc_store_fault
	maddu t0, v1
	maddu t1, v1
	maddu t2, v1
	maddu t3, v1
	maddu t4, v1
	maddu t5, v1
	maddu t6, v1
	maddu t7, v1
	.endm

	.text

/*
 * u32 csum_partial(const void *buff (a0), int len (a1), u32 sum (a2))
 */
	.align 5
	.globl csum_partial
	.type csum_partial, @function
	.ent csum_partial
csum_partial:
	slti t0, a1, 8
	bnez t0, .Lcp_short
	 move v0, zero

	/*
	 * An odd start: the first byte is the low half of a 16-bit word, the
	 * rest is summed from the even address after it, and the bytes of each
	 * half of the sum are exchanged at the end.
	 */
	andi t7, a0, 1
	beqz t7, .Lcp_even
	 andi t0, a0, 2
	lbu v0, 0(a0)
	addiu a0, a0, 1
	addiu a1, a1, -1
	andi t0, a0, 2
.Lcp_even:
	beqz t0, .Lcp_word_aligned
	 slti t0, a1, 56
	lhu t1, 0(a0)
	addiu a0, a0, 2
	addiu a1, a1, -2
	ADDC v0, t1
	slti t0, a1, 56
.Lcp_word_aligned:
	mtlo zero
	mthi zero
	li t9, 1
	bnez t0, .Lcp_words
	 andi t0, a0, 4

	/*
	 * Long buffers: align to 8, 16 and 32 bytes (those words go into HI:LO
	 * too), then 256-byte blocks and one of 128.
	 */
	beqz t0, 1f
	 andi t0, a0, 8
	lw t1, 0(a0)
	addiu a0, a0, 4
	addiu a1, a1, -4
	maddu t1, t9
	andi t0, a0, 8
1:	beqz t0, 2f
	 andi t0, a0, 16
	lw t1, 0(a0)
	lw t2, 4(a0)
	addiu a0, a0, 8
	addiu a1, a1, -8
	maddu t1, t9
	maddu t2, t9
	andi t0, a0, 16
2:	beqz t0, 3f
	 srl t8, a1, 8
	lw t1, 0(a0)
	lw t2, 4(a0)
	lw t3, 8(a0)
	lw t4, 12(a0)
	addiu a0, a0, 16
	addiu a1, a1, -16
	maddu t1, t9
	maddu t2, t9
	maddu t3, t9
	maddu t4, t9
	srl t8, a1, 8
3:	beqz t8, .Lcp_128
	 andi t0, a1, 128
.Lcp_loop256:
	CSUM_CHUNK 0
	CSUM_CHUNK 32
	CSUM_CHUNK 64
	CSUM_CHUNK 96
	CSUM_CHUNK 128
	CSUM_CHUNK 160
	CSUM_CHUNK 192
	CSUM_CHUNK 224
	addiu t8, t8, -1
	bnez t8, .Lcp_loop256
	 addiu a0, a0, 256
	andi t0, a1, 128
.Lcp_128:
	beqz t0, .Lcp_64
	 andi t0, a1, 64
	CSUM_CHUNK 0
	CSUM_CHUNK 32
	CSUM_CHUNK 64
	CSUM_CHUNK 96
	addiu a0, a0, 128
	andi t0, a1, 64
.Lcp_64:
	beqz t0, .Lcp_32
	 andi t0, a1, 32
	CSUM_CHUNK 0
	CSUM_CHUNK 32
	addiu a0, a0, 64
	andi t0, a1, 32
.Lcp_32:
	beqz t0, .Lcp_words
	 andi a1, a1, 31
	CSUM_CHUNK 0
	addiu a0, a0, 32

.Lcp_words:
	/*
	 * Fewer than 56 bytes left, a0 word-aligned: 16-byte groups into
	 * HI:LO, which is then folded into v0; whole words; the last 1-3 bytes.
	 */
	srl t8, a1, 4
	beqz t8, .Lcp_fold
	 nop
.Lcp_qloop:
	lw t0, 0(a0)
	lw t1, 4(a0)
	lw t2, 8(a0)
	lw t3, 12(a0)
	maddu t0, t9
	maddu t1, t9
	maddu t2, t9
	addiu t8, t8, -1
	maddu t3, t9
	bnez t8, .Lcp_qloop
	 addiu a0, a0, 16
	andi a1, a1, 15
.Lcp_fold:
	mflo t0
	mfhi t1
	ADDC v0, t0
	ADDC v0, t1
	srl t8, a1, 2
	beqz t8, .Lcp_tail
	 andi a1, a1, 3
.Lcp_wloop:
	lw t0, 0(a0)
	addiu t8, t8, -1
	addiu a0, a0, 4
	addu v0, v0, t0
	sltu v1, v0, t0
	bnez t8, .Lcp_wloop
	 addu v0, v0, v1
.Lcp_tail:
	beqz a1, .Lcp_done
	 andi t0, a1, 2
	/* 1-3 bytes as a big-endian word padded with zero bytes. */
	beqz t0, 1f
	 move t1, zero
	lhu t1, 0(a0)
	sll t1, t1, 16
	andi t0, a1, 1
	beqz t0, 2f
	 nop
	lbu t0, 2(a0)
	sll t0, t0, 8
	b 2f
	 or t1, t1, t0
1:	lbu t1, 0(a0)
	sll t1, t1, 24
2:	ADDC v0, t1
.Lcp_done:
	beqz t7, 1f
	 nop
	wsbh v0, v0
1:	ADDC v0, a2
	jr ra
	 nop

	/* Fewer than 8 bytes at any alignment: a word when len & 4, then 1-3 bytes. */
.Lcp_short:
	blez a1, .Lcp_short_done
	 andi t0, a1, 4
	beqz t0, 1f
	 andi a1, a1, 3
	lwl t1, 0(a0)
	lwr t1, 3(a0)
	addiu a0, a0, 4
	ADDC v0, t1
1:	beqz a1, .Lcp_short_done
	 nop
	lbu t1, 0(a0)
	sll t1, t1, 24
	slti t0, a1, 2
	bnez t0, 2f
	 slti t0, a1, 3
	lbu t2, 1(a0)
	sll t2, t2, 16
	bnez t0, 2f
	 or t1, t1, t2
	lbu t2, 2(a0)
	sll t2, t2, 8
	or t1, t1, t2
2:	ADDC v0, t1
.Lcp_short_done:
	ADDC v0, a2
	jr ra
	 nop
	.end csum_partial
	.size csum_partial, . - csum_partial

/*
 * u32 csum_partial_copy_nocheck(const void *src (a0), void *dst (a1), int len (a2),
 *                               u32 sum (a3))
 * u32 __csum_partial_copy_{kernel,from_user,to_user}(src, dst, len, sum, int *err_ptr)
 *
 * The copy sums the source as big-endian words counted from its first byte,
 * whatever the alignment. Registers: a0/a1 source and destination cursors,
 * a2 bytes left, a3 the caller's sum, v0 the sum of what was copied, t9 the
 * error pointer (0 for the nocheck form), 0(sp) the source's start (the
 * argument save area, which belongs to this leaf routine).
 */
	.align 5
	.globl csum_partial_copy_nocheck
	.type csum_partial_copy_nocheck, @function
	.ent csum_partial_copy_nocheck
csum_partial_copy_nocheck:
	b .Lcc_start
	 move t9, zero
	.end csum_partial_copy_nocheck
	.size csum_partial_copy_nocheck, . - csum_partial_copy_nocheck

	.globl __csum_partial_copy_kernel
	.type __csum_partial_copy_kernel, @function
	.globl __csum_partial_copy_from_user
	.type __csum_partial_copy_from_user, @function
	.globl __csum_partial_copy_to_user
	.type __csum_partial_copy_to_user, @function
	.ent __csum_partial_copy_kernel
__csum_partial_copy_kernel:
__csum_partial_copy_from_user:
__csum_partial_copy_to_user:
	lw t9, 16(sp)
.Lcc_start:
	sw a0, 0(sp)
	mtlo zero
	mthi zero
	blez a2, .Lcc_done
	 move v0, zero
	or t0, a0, a1
	andi t0, t0, 3
	bnez t0, .Lcc_unaligned
	 sltiu t0, a2, 32
	bnez t0, .Lcc_awords
	 li v1, 1
	sltiu t0, a2, 256
	bnez t0, .Lcc_ablock128_test
	 nop

	/*
	 * Both word-aligned: 256-byte blocks of eight 32-byte units, then at
	 * most one 128-byte block of four, then 32-byte units, then words, all
	 * summed in HI:LO (v1 holds 1), which is folded into v0 and cleared
	 * once at the end. A load fault in the unit at offset k of a block
	 * enters at .Lcc_load_fault<k>, which moves the cursors past the units
	 * already done.
	 */
.Lcc_ablock256:
	CC_UNIT 0, .Lcc_load_fault
	CC_UNIT 32, .Lcc_load_fault32
	CC_UNIT 64, .Lcc_load_fault64
	CC_UNIT 96, .Lcc_load_fault96
	CC_UNIT 128, .Lcc_load_fault128
	CC_UNIT 160, .Lcc_load_fault160
	CC_UNIT 192, .Lcc_load_fault192
	CC_UNIT 224, .Lcc_load_fault224
	addiu a2, a2, -256
	addiu a0, a0, 256
	sltiu t0, a2, 256
	beqz t0, .Lcc_ablock256
	 addiu a1, a1, 256
.Lcc_ablock128_test:
	sltiu t0, a2, 128
	bnez t0, .Lcc_ablock_test
	 nop

	CC_UNIT 0, .Lcc_load_fault
	CC_UNIT 32, .Lcc_load_fault32
	CC_UNIT 64, .Lcc_load_fault64
	CC_UNIT 96, .Lcc_load_fault96
	addiu a2, a2, -128
	addiu a0, a0, 128
	addiu a1, a1, 128
.Lcc_ablock_test:
	sltiu t0, a2, 32
	bnez t0, .Lcc_awords
	 nop
.Lcc_ablock:
	CC_UNIT 0, .Lcc_load_fault
	addiu a2, a2, -32
	addiu a0, a0, 32
	sltiu t0, a2, 32
	beqz t0, .Lcc_ablock
	 addiu a1, a1, 32

.Lcc_awords:
	sltiu t0, a2, 4
	bnez t0, .Lcc_afold
	 nop
.Lcc_awloop:
	EX lw, t0, 0(a0), .Lcc_load_fault
	EX sw, t0, 0(a1), .Lcc_store_fault
	maddu t0, v1
	addiu a2, a2, -4
	addiu a0, a0, 4
	sltiu t0, a2, 4
	beqz t0, .Lcc_awloop
	 addiu a1, a1, 4
.Lcc_afold:
	mflo t0
	mfhi t1
	mtlo zero
	mthi zero
	ADDC v0, t0
	addu v0, v0, t1
	sltu v1, v0, t1
	b .Lcc_tail
	 addu v0, v0, v1

	/*
	 * The source unaligned and the destination aligned (a received payload
	 * 2 bytes past a word, copied out): 16-byte blocks of partial loads and
	 * whole stores, all loads before the stores.
	 */
.Lcc_unaligned:
	andi t0, a1, 3
	bnez t0, .Lcc_uwords
	 sltiu t0, a2, 16
	bnez t0, .Lcc_uwords
	 li v1, 1
.Lcc_ublock:
	EX lwl, t0, 0(a0), .Lcc_load_fault
	EX lwr, t0, 3(a0), .Lcc_load_fault
	EX lwl, t1, 4(a0), .Lcc_load_fault
	EX lwr, t1, 7(a0), .Lcc_load_fault
	EX lwl, t2, 8(a0), .Lcc_load_fault
	EX lwr, t2, 11(a0), .Lcc_load_fault
	EX lwl, t3, 12(a0), .Lcc_load_fault
	EX lwr, t3, 15(a0), .Lcc_load_fault
	EX sw, t0, 0(a1), .Lcc_store_fault
	EX sw, t1, 4(a1), .Lcc_store_fault
	EX sw, t2, 8(a1), .Lcc_store_fault
	EX sw, t3, 12(a1), .Lcc_store_fault
	maddu t0, v1
	maddu t1, v1
	maddu t2, v1
	maddu t3, v1
	addiu a2, a2, -16
	addiu a0, a0, 16
	sltiu t0, a2, 16
	beqz t0, .Lcc_ublock
	 addiu a1, a1, 16
	mflo t0
	mfhi t1
	mtlo zero
	mthi zero
	ADDC v0, t0
	ADDC v0, t1

	/* Either side unaligned: words through partial loads and stores. */
.Lcc_uwords:
	sltiu t0, a2, 4
	bnez t0, .Lcc_tail
	 nop
.Lcc_uwloop:
	EX lwl, t0, 0(a0), .Lcc_load_fault
	EX lwr, t0, 3(a0), .Lcc_load_fault
	EX swl, t0, 0(a1), .Lcc_store_fault
	EX swr, t0, 3(a1), .Lcc_store_fault
	addiu a2, a2, -4
	addiu a0, a0, 4
	addiu a1, a1, 4
	ADDC v0, t0
	sltiu t0, a2, 4
	beqz t0, .Lcc_uwloop
	 nop

	/* The last 1-3 bytes, as a big-endian word padded with zero bytes. */
.Lcc_tail:
	beqz a2, .Lcc_done
	 nop
	EX lbu, t0, 0(a0), .Lcc_load_fault
	EX sb, t0, 0(a1), .Lcc_store_fault
	sll t1, t0, 24
	slti t2, a2, 2
	bnez t2, 1f
	 nop
	EX lbu, t0, 1(a0), .Lcc_load_fault
	EX sb, t0, 1(a1), .Lcc_store_fault
	sll t0, t0, 16
	or t1, t1, t0
	slti t2, a2, 3
	bnez t2, 1f
	 nop
	EX lbu, t0, 2(a0), .Lcc_load_fault
	EX sb, t0, 2(a1), .Lcc_store_fault
	sll t0, t0, 8
	or t1, t1, t0
1:	ADDC v0, t1

.Lcc_done:
	ADDC v0, a3
	jr ra
	 nop

	/*
	 * A load faulted: the cursors and v0 plus HI:LO describe the start of
	 * the unit. Copy and sum byte by byte up to the first unreadable byte;
	 * each byte's place in its big-endian word is its offset from the start.
	 */
.Lcc_load_fault224:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault192:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault160:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault128:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault96:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault64:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault32:
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32
.Lcc_load_fault:
	mflo t0
	mfhi t1
	ADDC v0, t0
	ADDC v0, t1
	lw t8, 0(sp)
.Lcc_bytes:
	beqz a2, .Lcc_done
	 nop
	EX lbu, t0, 0(a0), .Lcc_zero_rest
	EX sb, t0, 0(a1), .Lcc_store_fault
	subu t1, a0, t8
	andi t1, t1, 3
	xori t1, t1, 3
	sll t1, t1, 3
	sllv t0, t0, t1
	ADDC v0, t0
	addiu a0, a0, 1
	addiu a1, a1, 1
	b .Lcc_bytes
	 addiu a2, a2, -1

	/* The byte at a0 is unreadable: zero the a2 bytes left at a1. */
.Lcc_zero_rest:
	EX sb, zero, 0(a1), .Lcc_store_fault
	addiu a2, a2, -1
	bnez a2, .Lcc_zero_rest
	 addiu a1, a1, 1
	beqz t9, .Lcc_done
	 li t0, -EFAULT
	b .Lcc_done
	 sw t0, 0(t9)

	/* A store faulted: the sum means nothing. */
.Lcc_store_fault:
	beqz t9, 1f
	 li t0, -EFAULT
	sw t0, 0(t9)
1:	jr ra
	 li v0, -1
	.end __csum_partial_copy_kernel
	.size __csum_partial_copy_kernel, . - __csum_partial_copy_kernel
