/*
 * Memory fill: memset and __bzero, the fill loop behind the clear-user
 * operation (MIPS32r2, big-endian).
 *
 * __bzero register interface (called from assembly and inline asm only):
 *   in:  a0 destination, a1 fill word (the byte repeated four times),
 *        a2 length;
 *   out: a2 = bytes NOT written (0 on success); v0 and v1 are left alone.
 *   clobbers: a0, a3, t0, t1, t2, t8, t9.
 * memset sets v0 = a0, widens the byte and enters __bzero.
 *
 * Faults: every store has an exception-table entry whose fix-up knows its
 * address, so a2 = destination end - the faulting store's address (for a
 * partial store, everything from its first byte on).
 */
#include <asm/regdef.h>

	.set noreorder
	.set noat

	.macro EXS insn, reg, off, base
9:	\insn \reg, \off(\base)
	.section __ex_table, "a"
	.align 2
	.word 9b, 8f
	.previous
	.section .fixup, "ax"
	.align 2
8:	addiu t9, \base, \off
	jr ra
	 subu a2, t8, t9
	.previous
	.endm

	.text
	.align 5
	.globl memset
	.type memset, @function
	.ent memset
memset:
	move v0, a0
	andi a1, a1, 0xff
	beqz a1, __bzero
	 sll t0, a1, 8
	or a1, a1, t0
	sll t0, a1, 16
	or a1, a1, t0

	.globl __bzero
	.type __bzero, @function
__bzero:
	sltiu t0, a2, 4
	bnez t0, .Lset_bytes
	 addu t8, a0, a2			/* destination end */

	/* One left-partial store up to the word boundary. */
	andi t0, a0, 3
	beqz t0, .Laligned
	 li t1, 4
	subu t1, t1, t0
9:	swl a1, 0(a0)
	.section __ex_table, "a"
	.align 2
	.word 9b, .Ls_exc_all
	.previous
	addu a0, a0, t1
	subu a2, a2, t1

.Laligned:
	/* 64-byte blocks of sixteen stores. */
	srl t0, a2, 6
	beqz t0, .Lwords
	 sll t0, t0, 6
	addu a3, a0, t0
.Lloop64:
	EXS sw, a1, 0, a0
	EXS sw, a1, 4, a0
	EXS sw, a1, 8, a0
	EXS sw, a1, 12, a0
	EXS sw, a1, 16, a0
	EXS sw, a1, 20, a0
	EXS sw, a1, 24, a0
	EXS sw, a1, 28, a0
	EXS sw, a1, 32, a0
	EXS sw, a1, 36, a0
	EXS sw, a1, 40, a0
	EXS sw, a1, 44, a0
	EXS sw, a1, 48, a0
	EXS sw, a1, 52, a0
	EXS sw, a1, 56, a0
	addiu a0, a0, 64
	bne a0, a3, .Lloop64
	 EXS sw, a1, -4, a0

.Lwords:
	/*
	 * The remaining whole words: jump into the tail of sixteen stores that
	 * end at the end of the word run (one 4-byte instruction per word).
	 */
	andi t0, a2, 0x3c
	addu a3, a0, t0				/* end of the word run */
	la t1, .Ltail_end
	subu t1, t1, t0
	jr t1
	 andi a2, a2, 3
	EXS sw, a1, -64, a3
	EXS sw, a1, -60, a3
	EXS sw, a1, -56, a3
	EXS sw, a1, -52, a3
	EXS sw, a1, -48, a3
	EXS sw, a1, -44, a3
	EXS sw, a1, -40, a3
	EXS sw, a1, -36, a3
	EXS sw, a1, -32, a3
	EXS sw, a1, -28, a3
	EXS sw, a1, -24, a3
	EXS sw, a1, -20, a3
	EXS sw, a1, -16, a3
	EXS sw, a1, -12, a3
	EXS sw, a1, -8, a3
	EXS sw, a1, -4, a3
.Ltail_end:
	beqz a2, .Lset_done
	 move a0, a3
	/* The last 1-3 bytes with one right-partial store ending at the last byte. */
9:	swr a1, -1(t8)
	.section __ex_table, "a"
	.align 2
	.word 9b, .Ls_exc_all
	.previous
	jr ra
	 move a2, zero

.Lset_bytes:
	/* Fewer than 4 bytes. */
	beqz a2, .Lset_done
	 nop
1:	addiu a0, a0, 1
	bne a0, t8, 1b
	 EXS sb, a1, -1, a0
.Lset_done:
	jr ra
	 move a2, zero
	.end memset
	.size memset, . - memset

	.section .fixup, "ax"
	.align 2
	/* A partial store at a0 failed: nothing from a0 on was written. */
.Ls_exc_all:
	jr ra
	 subu a2, t8, a0
	.previous
