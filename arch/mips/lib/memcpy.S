/*
 * Block copy: memcpy, memmove and __copy_user, the copy behind the user-copy
 * operations (MIPS32r2, big-endian).
 *
 * __copy_user register interface (called from assembly and inline asm only):
 *   in:  a0 destination, a1 source, a2 length;
 *        AT = source + length when the source is user memory (the load-fault
 *        fix-ups count from it).
 *   out: a2 = bytes NOT copied (0 on success); v0 and v1 are left alone.
 *   clobbers: a0, a1, a3, t0-t9.
 * memcpy sets v0 = a0 and enters __copy_user one instruction later.
 *
 * Faults: every load and store that may touch user memory has an exception
 * table entry whose fix-up knows the address the access started at, so no
 * fault address has to be read back:
 *   - load: the first unreadable source byte F is that address (rounded down
 *     to its word for the right half of an unaligned pair); the readable
 *     bytes from the cursor up to F are copied byte by byte and
 *     a2 = AT - F;
 *   - store: a2 = destination end - the address of the faulting store, i.e.
 *     the bytes still to copy including the whole faulting word.
 * The destination is not cleared beyond what was copied.
 */
#include <asm/regdef.h>

	.set noreorder
	.set noat

/* A load whose first unreadable byte, on a fault, is \off(\base). */
	.macro EXL insn, reg, off, base
9:	\insn \reg, \off(\base)
	.section __ex_table, "a"
	.align 2
	.word 9b, 8f
	.previous
	.section .fixup, "ax"
	.align 2
8:	b .Ll_exc_copy
	 addiu t9, \base, \off
	.previous
	.endm

/* The right half of an unaligned pair: the unreadable bytes start at the word of \off(\base). */
	.macro EXLR insn, reg, off, base
9:	\insn \reg, \off(\base)
	.section __ex_table, "a"
	.align 2
	.word 9b, 8f
	.previous
	.section .fixup, "ax"
	.align 2
8:	addiu t9, \base, \off
	b .Ll_exc_copy
	 ins t9, zero, 0, 2
	.previous
	.endm

/* A store to \off(\base): everything from there on is not copied. */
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

/*
 * 64 bytes at \off from the cursors, each load used four or more
 * instructions later; the store of the last word is left to the caller.
 */
	.macro COPY64 off
	EXL lw, t0, (\off + 0), a1
	EXL lw, t1, (\off + 4), a1
	EXL lw, t2, (\off + 8), a1
	EXL lw, t3, (\off + 12), a1
	EXL lw, t4, (\off + 16), a1
	EXL lw, t5, (\off + 20), a1
	EXL lw, t6, (\off + 24), a1
	EXL lw, t7, (\off + 28), a1
	EXS sw, t0, (\off + 0), a0
	EXS sw, t1, (\off + 4), a0
	EXS sw, t2, (\off + 8), a0
	EXS sw, t3, (\off + 12), a0
	EXL lw, t0, (\off + 32), a1
	EXL lw, t1, (\off + 36), a1
	EXL lw, t2, (\off + 40), a1
	EXL lw, t3, (\off + 44), a1
	EXS sw, t4, (\off + 16), a0
	EXS sw, t5, (\off + 20), a0
	EXS sw, t6, (\off + 24), a0
	EXS sw, t7, (\off + 28), a0
	EXL lw, t4, (\off + 48), a1
	EXL lw, t5, (\off + 52), a1
	EXL lw, t6, (\off + 56), a1
	EXL lw, t7, (\off + 60), a1
	EXS sw, t0, (\off + 32), a0
	EXS sw, t1, (\off + 36), a0
	EXS sw, t2, (\off + 40), a0
	EXS sw, t3, (\off + 44), a0
	EXS sw, t4, (\off + 48), a0
	EXS sw, t5, (\off + 52), a0
	EXS sw, t6, (\off + 56), a0
	.endm

/*
 * 32 bytes at \off from the cursors through unaligned loads; all loads come
 * before the stores, and the store of the last word is left to the caller.
 */
	.macro COPYU32 off
	EXL lwl, t0, (\off + 0), a1
	EXLR lwr, t0, (\off + 3), a1
	EXL lwl, t1, (\off + 4), a1
	EXLR lwr, t1, (\off + 7), a1
	EXL lwl, t2, (\off + 8), a1
	EXLR lwr, t2, (\off + 11), a1
	EXL lwl, t3, (\off + 12), a1
	EXLR lwr, t3, (\off + 15), a1
	EXL lwl, t4, (\off + 16), a1
	EXLR lwr, t4, (\off + 19), a1
	EXL lwl, t5, (\off + 20), a1
	EXLR lwr, t5, (\off + 23), a1
	EXL lwl, t6, (\off + 24), a1
	EXLR lwr, t6, (\off + 27), a1
	EXL lwl, t7, (\off + 28), a1
	EXLR lwr, t7, (\off + 31), a1
	EXS sw, t0, (\off + 0), a0
	EXS sw, t1, (\off + 4), a0
	EXS sw, t2, (\off + 8), a0
	EXS sw, t3, (\off + 12), a0
	EXS sw, t4, (\off + 16), a0
	EXS sw, t5, (\off + 20), a0
	EXS sw, t6, (\off + 24), a0
	.endm

	.text
	.align 5
	.globl memcpy
	.type memcpy, @function
	.ent memcpy
memcpy:
	move v0, a0
	.globl __copy_user
	.type __copy_user, @function
__copy_user:
	sltiu t0, a2, 4
	bnez t0, .Lbytes
	 addu t8, a0, a2			/* destination end */
	andi t1, a0, 3
	bnez t1, .Ldst_unaligned
	 andi t0, a1, 3
	bnez t0, .Lsrc_unaligned
	 nop

.Lboth_aligned:
	/* 128-byte blocks, then one of 64; less than 64 bytes skips both tests. */
	sltiu t0, a2, 64
	bnez t0, .Lba_32
	 srl t0, a2, 7
	beqz t0, .Lba_64
	 sll t0, t0, 7
	addu a3, a0, t0				/* end of the block run */
.Lba_loop128:
	COPY64 0
	EXS sw, t7, 60, a0
	COPY64 64
	addiu a0, a0, 128
	addiu a1, a1, 128
	bne a0, a3, .Lba_loop128
	 EXS sw, t7, -4, a0
	andi a2, a2, 127
	sltiu t0, a2, 64
	bnez t0, .Lba_32
	 nop

.Lba_64:
	COPY64 0
	EXS sw, t7, 60, a0
	addiu a0, a0, 64
	addiu a1, a1, 64
	addiu a2, a2, -64

.Lba_32:
	sltiu t0, a2, 32
	bnez t0, .Lba_16
	 nop
	EXL lw, t0, 0, a1
	EXL lw, t1, 4, a1
	EXL lw, t2, 8, a1
	EXL lw, t3, 12, a1
	EXL lw, t4, 16, a1
	EXL lw, t5, 20, a1
	EXL lw, t6, 24, a1
	EXL lw, t7, 28, a1
	EXS sw, t0, 0, a0
	EXS sw, t1, 4, a0
	EXS sw, t2, 8, a0
	EXS sw, t3, 12, a0
	EXS sw, t4, 16, a0
	EXS sw, t5, 20, a0
	EXS sw, t6, 24, a0
	EXS sw, t7, 28, a0
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32

.Lba_16:
	sltiu t0, a2, 16
	bnez t0, .Lba_words
	 nop
	EXL lw, t0, 0, a1
	EXL lw, t1, 4, a1
	EXL lw, t2, 8, a1
	EXL lw, t3, 12, a1
	EXS sw, t0, 0, a0
	EXS sw, t1, 4, a0
	EXS sw, t2, 8, a0
	EXS sw, t3, 12, a0
	addiu a0, a0, 16
	addiu a1, a1, 16
	addiu a2, a2, -16

.Lba_words:
	/* 0-15 bytes left: 1-3 go byte by byte, else words and one partial store. */
	sltiu t0, a2, 4
	bnez t0, .Lbytes
	 andi t1, a2, 3				/* bytes after the last whole word */
	subu t0, a2, t1
	addu a3, a0, t0
.Lba_wloop:
	EXL lw, t0, 0, a1
	addiu a0, a0, 4
	addiu a1, a1, 4
	bne a0, a3, .Lba_wloop
	 EXS sw, t0, -4, a0
	beqz t1, .Ldone
	 sll t2, t1, 3
	/*
	 * The last 1-3 bytes: read their whole aligned source word (it cannot
	 * reach into another page), move them to the low end and store them
	 * with one right-partial store ending at the last byte.
	 */
	EXL lw, t0, 0, a1
	negu t2, t2				/* shift by 32 - 8 x bytes */
	srlv t0, t0, t2
	addu t1, a0, t1
9:	swr t0, -1(t1)
	.section __ex_table, "a"
	.align 2
	.word 9b, .Ls_exc_all
	.previous
	jr ra
	 move a2, zero

.Ldst_unaligned:
	/*
	 * Store the leading bytes up to the destination's word boundary from
	 * one unaligned source word (a2 >= 4, so the word is all source).
	 */
	EXL lwl, t0, 0, a1
	EXLR lwr, t0, 3, a1
	li t2, 4
	subu t2, t2, t1				/* 4 - (dst mod 4) */
9:	swl t0, 0(a0)
	.section __ex_table, "a"
	.align 2
	.word 9b, .Ls_exc_all
	.previous
	subu a2, a2, t2
	addu a0, a0, t2
	beqz a2, .Ldone
	 addu a1, a1, t2
	andi t0, a1, 3
	beqz t0, .Lboth_aligned
	 nop

.Lsrc_unaligned:
	/*
	 * Destination aligned: 256-byte blocks of unaligned loads and aligned
	 * stores (three instructions a word), then one block each of 128, 64,
	 * 32 and 16 bytes as the length asks.
	 */
	sltiu t0, a2, 32
	bnez t0, .Lsu_16
	 srl t0, a2, 8
	beqz t0, .Lsu_128
	 sll t0, t0, 8
	addu a3, a0, t0				/* end of the block run */
.Lsu_loop256:
	COPYU32 0
	EXS sw, t7, 28, a0
	COPYU32 32
	EXS sw, t7, 60, a0
	COPYU32 64
	EXS sw, t7, 92, a0
	COPYU32 96
	EXS sw, t7, 124, a0
	COPYU32 128
	EXS sw, t7, 156, a0
	COPYU32 160
	EXS sw, t7, 188, a0
	COPYU32 192
	EXS sw, t7, 220, a0
	COPYU32 224
	addiu a0, a0, 256
	addiu a1, a1, 256
	bne a0, a3, .Lsu_loop256
	 EXS sw, t7, -4, a0
	andi a2, a2, 255

.Lsu_128:
	sltiu t0, a2, 128
	bnez t0, .Lsu_64
	 nop
	COPYU32 0
	EXS sw, t7, 28, a0
	COPYU32 32
	EXS sw, t7, 60, a0
	COPYU32 64
	EXS sw, t7, 92, a0
	COPYU32 96
	EXS sw, t7, 124, a0
	addiu a0, a0, 128
	addiu a1, a1, 128
	addiu a2, a2, -128

.Lsu_64:
	sltiu t0, a2, 64
	bnez t0, .Lsu_32
	 nop
	COPYU32 0
	EXS sw, t7, 28, a0
	COPYU32 32
	EXS sw, t7, 60, a0
	addiu a0, a0, 64
	addiu a1, a1, 64
	addiu a2, a2, -64

.Lsu_32:
	sltiu t0, a2, 32
	bnez t0, .Lsu_16
	 nop
	COPYU32 0
	EXS sw, t7, 28, a0
	addiu a0, a0, 32
	addiu a1, a1, 32
	addiu a2, a2, -32

.Lsu_16:
	sltiu t0, a2, 16
	bnez t0, .Lsu_words
	 nop
	EXL lwl, t0, 0, a1
	EXLR lwr, t0, 3, a1
	EXL lwl, t1, 4, a1
	EXLR lwr, t1, 7, a1
	EXL lwl, t2, 8, a1
	EXLR lwr, t2, 11, a1
	EXL lwl, t3, 12, a1
	EXLR lwr, t3, 15, a1
	EXS sw, t0, 0, a0
	EXS sw, t1, 4, a0
	EXS sw, t2, 8, a0
	EXS sw, t3, 12, a0
	addiu a0, a0, 16
	addiu a1, a1, 16
	addiu a2, a2, -16

.Lsu_words:
	srl t0, a2, 2
	beqz t0, .Lbytes
	 sll t0, t0, 2
	addu a3, a0, t0
	andi a2, a2, 3
.Lsu_wloop:
	EXL lwl, t0, 0, a1
	EXLR lwr, t0, 3, a1
	addiu a0, a0, 4
	addiu a1, a1, 4
	bne a0, a3, .Lsu_wloop
	 EXS sw, t0, -4, a0

.Lbytes:
	/* 0-3 bytes. */
	beqz a2, .Ldone
	 addiu a2, a2, -1
	EXL lbu, t0, 0, a1
	EXS sb, t0, 0, a0
	beqz a2, .Ldone
	 addiu a2, a2, -1
	EXL lbu, t0, 1, a1
	EXS sb, t0, 1, a0
	beqz a2, .Ldone
	 nop
	EXL lbu, t0, 2, a1
	EXS sb, t0, 2, a0
.Ldone:
	jr ra
	 move a2, zero
	.end memcpy
	.size memcpy, . - memcpy

	.section .fixup, "ax"
	.align 2
	/* t9 = the first unreadable source byte. */
.Ll_exc_copy:
	beq a1, t9, 2f
	 nop
1:	lbu t0, 0(a1)
	addiu a1, a1, 1
	sb t0, 0(a0)
	bne a1, t9, 1b
	 addiu a0, a0, 1
2:	jr ra
	 subu a2, AT, t9

	/* A partial store at a0 failed: nothing from a0 on was written. */
.Ls_exc_all:
	jr ra
	 subu a2, t8, a0
	.previous

/*
 * memmove: a copy between overlapping areas goes byte by byte, from the end
 * when the source lies below the destination; anything else is memcpy.
 */
	.text
	.align 2
	.globl memmove
	.type memmove, @function
	.ent memmove
memmove:
	addu t0, a0, a2
	addu t1, a1, a2
	sltu t0, a1, t0				/* src < dst + n */
	sltu t1, a0, t1				/* dst < src + n */
	and t0, t0, t1
	beqz t0, memcpy
	 nop
	beqz a2, 3f
	 move v0, a0
	sltu t0, a1, a0
	beqz t0, 2f
	 nop
	/* Source below the destination: from the end. */
	addu a0, a0, a2
	addu a1, a1, a2
1:	lbu t0, -1(a1)
	addiu a1, a1, -1
	addiu a2, a2, -1
	sb t0, -1(a0)
	bnez a2, 1b
	 addiu a0, a0, -1
	jr ra
	 nop
	/* Source above the destination: from the start. */
2:	lbu t0, 0(a1)
	addiu a1, a1, 1
	addiu a2, a2, -1
	sb t0, 0(a0)
	bnez a2, 2b
	 addiu a0, a0, 1
3:	jr ra
	 nop
	.end memmove
	.size memmove, . - memmove
