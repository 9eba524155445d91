/*
 * The LZMA decoder's fast symbol loop (MIPS32r2): the form of lzma_run that
 * lib/decompress_unlzma.cpp runs while a whole symbol's worth of input is at
 * hand, so no byte read needs a bounds check and nothing is called.
 *
 * int unlzma_run_fast(lzma_dec *d)
 *   Decodes symbols while pos < limit and ptr <= safe_end, stopping after a
 *   symbol at the end marker or at a corrupt distance. Returns 0 (pause),
 *   1 (end marker) or 2 (corrupt). A match that reaches limit is cut there,
 *   its rest left in remain.
 *
 * Registers in the loop:
 *   a0 d            s0 input cursor   s1 code       s2 range
 *   s3 probs        s4 window         s5 pos        s6 state
 *   s7 rep0         fp limit          t9 safe_end   v1 window size
 *   a1 previous byte a2 pos_state mask a3 output position of window[0]
 *   t8 2048 (the probability scale)    t6 pos_state  ra length / count
 * The older repeat distances and the rarer parameters stay in *d.
 */
#include <asm/regdef.h>

	.set noreorder
	.set noat

/* lzma_dec (the C record pins these offsets). */
#define D_PTR		0
#define D_CODE		4
#define D_RANGE		8
#define D_SAFE_END	12
#define D_PROBS		16
#define D_BUF		20
#define D_WSIZE		24
#define D_POS		28
#define D_LIMIT		32
#define D_GLOBAL_LO	36
#define D_LC		40
#define D_LP_MASK	44
#define D_POS_MASK	48
#define D_DICT_SIZE	52
#define D_STATE		56
#define D_REP0		60
#define D_REP1		64
#define D_REP2		68
#define D_REP3		72
#define D_PREV_BYTE	76
#define D_REMAIN	80
#define D_WRAPPED	84
#define D_LAST_MATCH	88

/* Byte offsets of the probability groups (16-bit entries). */
#define P_IS_REP	(192 * 2)
#define P_IS_REP_G0	(204 * 2)
#define P_IS_REP_G1	(216 * 2)
#define P_IS_REP_G2	(228 * 2)
#define P_IS_REP_0_LONG	(240 * 2)
#define P_POS_SLOT	(432 * 2)
#define P_SPEC_POS	(688 * 2)
#define P_ALIGN		(802 * 2)
#define P_LEN_CODER	(818 * 2)
#define P_REP_LEN_CODER	(1332 * 2)
#define P_LITERAL	(1846 * 2)
/* Within a length coder: choice, choice 2, low, mid and high trees. */
#define P_LEN_CHOICE_2	(1 * 2)
#define P_LEN_LOW	(2 * 2)
#define P_LEN_MID	(130 * 2)
#define P_LEN_HIGH	(258 * 2)

/*
 * Normalisation: when range is below 2^24, shift in the next input byte.
 * RC_BOUND also loads the probability at 0(\preg) into t1 and leaves the
 * bound's factor range >> 11 in t2 (computed before and after the shift).
 */
	.macro RC_NORM
	srl t0, s2, 24
	bnez t0, .Ln\@
	 nop
	lbu t0, 0(s0)
	sll s2, s2, 8
	sll s1, s1, 8
	or s1, s1, t0
	addiu s0, s0, 1
.Ln\@:
	.endm

	.macro RC_BOUND preg
	lhu t1, 0(\preg)
	srl t0, s2, 24
	bnez t0, .Ln\@
	 srl t2, s2, 11
	lbu t0, 0(s0)
	sll s2, s2, 8
	sll s1, s1, 8
	or s1, s1, t0
	addiu s0, s0, 1
	srl t2, s2, 11
.Ln\@:
	mul t2, t2, t1
	.endm

/*
 * One bit with the probability at 0(\preg): a 0 branches to \zero, a 1
 * falls through. Either way the probability moves 1/32 towards the bit.
 * Clobbers t0-t2.
 */
	.macro RC_BIT preg, zero
	RC_BOUND \preg
	sltu t0, s1, t2
	beqz t0, .Lone\@
	 subu t0, t8, t1
	srl t0, t0, 5
	addu t1, t1, t0
	move s2, t2
	b \zero
	 sh t1, 0(\preg)
.Lone\@:
	subu s2, s2, t2
	subu s1, s1, t2
	srl t0, t1, 5
	subu t1, t1, t0
	sh t1, 0(\preg)
	.endm

/* One step down a bit tree at \base: \m = 2 \m + bit. Clobbers t0-t3. */
	.macro TREE_STEP base, m
	sll t3, \m, 1
	addu t3, \base, t3
	RC_BOUND t3
	sltu t0, s1, t2
	beqz t0, .Lone\@
	 sll \m, \m, 1
	subu t0, t8, t1
	srl t0, t0, 5
	addu t1, t1, t0
	move s2, t2
	b .Ldone\@
	 sh t1, 0(t3)
.Lone\@:
	subu s2, s2, t2
	subu s1, s1, t2
	srl t0, t1, 5
	subu t1, t1, t0
	sh t1, 0(t3)
	addiu \m, \m, 1
.Ldone\@:
	.endm

/*
 * A \nbits-bit symbol from the tree at \base, least significant bit first,
 * added to s7. Clobbers t0-t4, t7 and v0.
 */
	.macro REV_TREE base, nbits
	li t4, 1
	move t7, zero
	move v0, zero
.Lr\@:
	sll t3, t4, 1
	addu t3, \base, t3
	RC_BOUND t3
	sltu t0, s1, t2
	beqz t0, .Lone\@
	 sll t4, t4, 1
	subu t0, t8, t1
	srl t0, t0, 5
	addu t1, t1, t0
	move s2, t2
	b .Lnext\@
	 sh t1, 0(t3)
.Lone\@:
	subu s2, s2, t2
	subu s1, s1, t2
	srl t0, t1, 5
	subu t1, t1, t0
	sh t1, 0(t3)
	addiu t4, t4, 1
	li t0, 1
	sllv t0, t0, v0
	or t7, t7, t0
.Lnext\@:
	addiu v0, v0, 1
	bne v0, \nbits, .Lr\@
	 nop
	addu s7, s7, t7
	.endm

/*
 * One bit of a literal after a match while its bits equal the match byte's
 * (t7): bit \b of the match byte selects the probabilities at
 * 0x100 + (match bit << 8) + sym of the coder at t5. A decoded bit that
 * differs from it branches to \out, where the plain tree takes over; t4 = sym.
 * Clobbers t0-t3, t6.
 */
	.macro ML_STEP b, out
	ext t6, t7, \b, 1
	sll t3, t6, 8
	addu t3, t3, t4
	sll t3, t3, 1
	addu t3, t5, t3
	lhu t1, 0x200(t3)
	srl t0, s2, 24
	bnez t0, .Ln\@
	 srl t2, s2, 11
	lbu t0, 0(s0)
	sll s2, s2, 8
	sll s1, s1, 8
	or s1, s1, t0
	addiu s0, s0, 1
	srl t2, s2, 11
.Ln\@:
	mul t2, t2, t1
	sltu t0, s1, t2
	beqz t0, .Lone\@
	 sll t4, t4, 1
	subu t0, t8, t1
	srl t0, t0, 5
	addu t1, t1, t0
	move s2, t2
	bnez t6, \out
	 sh t1, 0x200(t3)
	b .Ldone\@
	 nop
.Lone\@:
	subu s2, s2, t2
	subu s1, s1, t2
	srl t0, t1, 5
	subu t1, t1, t0
	sh t1, 0x200(t3)
	beqz t6, \out
	 addiu t4, t4, 1
.Ldone\@:
	.endm

/*
 * A match length less 2 (0-271) into ra, from the length coder at v0, for
 * pos_state t6. Clobbers t0-t5.
 */
	.macro LEN_DECODE
	RC_BIT v0, .Llow\@
	addiu t3, v0, P_LEN_CHOICE_2
	RC_BIT t3, .Lmid\@
	addiu t5, v0, P_LEN_HIGH
	li t4, 1
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	b .Ldone\@
	 addiu ra, t4, 16 - 256
.Lmid\@:
	sll t5, t6, 4			/* 8 probabilities per pos_state */
	addu t5, v0, t5
	addiu t5, t5, P_LEN_MID
	li t4, 1
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	b .Ldone\@
	 move ra, t4			/* 8 + the 3-bit symbol */
.Llow\@:
	sll t5, t6, 4
	addu t5, v0, t5
	addiu t5, t5, P_LEN_LOW
	li t4, 1
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	addiu ra, t4, -8
.Ldone\@:
	.endm

	/* Boot-time code, released with the rest of the init-only region. */
	.section .init.text, "ax"
	.align 5
	.globl unlzma_run_fast
	.type unlzma_run_fast, @function
	.ent unlzma_run_fast
unlzma_run_fast:
	addiu sp, sp, -48
	sw ra, 44(sp)
	sw fp, 40(sp)
	sw s7, 36(sp)
	sw s6, 32(sp)
	sw s5, 28(sp)
	sw s4, 24(sp)
	sw s3, 20(sp)
	sw s2, 16(sp)
	sw s1, 12(sp)
	sw s0, 8(sp)
	lw s0, D_PTR(a0)
	lw s1, D_CODE(a0)
	lw s2, D_RANGE(a0)
	lw t9, D_SAFE_END(a0)
	lw s3, D_PROBS(a0)
	lw s4, D_BUF(a0)
	lw v1, D_WSIZE(a0)
	lw s5, D_POS(a0)
	lw fp, D_LIMIT(a0)
	lw a3, D_GLOBAL_LO(a0)
	lw a2, D_POS_MASK(a0)
	lw s6, D_STATE(a0)
	lw s7, D_REP0(a0)
	lw a1, D_PREV_BYTE(a0)
	li t8, 2048

.Lsymbol:
	addu t7, a3, s5			/* low bits of the output position */
	and t6, t7, a2			/* pos_state */
	sll t3, s6, 4
	addu t3, t3, t6
	sll t3, t3, 1
	addu t3, s3, t3
	RC_BIT t3, .Lliteral		/* is-match */

	/* A match: with a new distance, or a repeat. */
	sll t3, s6, 1
	addu t3, s3, t3
	addiu t3, t3, P_IS_REP
	RC_BIT t3, .Lnew_match
	addiu t3, t3, P_IS_REP_G0 - P_IS_REP
	RC_BIT t3, .Lrep_g0
	addiu t3, t3, P_IS_REP_G1 - P_IS_REP_G0
	RC_BIT t3, .Lrep_g1
	addiu t3, t3, P_IS_REP_G2 - P_IS_REP_G1
	RC_BIT t3, .Lrep_g2
	lw t4, D_REP3(a0)		/* rep3 moves to the front, rep2 to rep3 */
	lw t0, D_REP2(a0)
	b .Lrep_rot2
	 sw t0, D_REP3(a0)
.Lrep_g2:
	lw t4, D_REP2(a0)
.Lrep_rot2:
	lw t0, D_REP1(a0)
	b .Lrep_rot1
	 sw t0, D_REP2(a0)
.Lrep_g1:
	lw t4, D_REP1(a0)
.Lrep_rot1:
	sw s7, D_REP1(a0)
	b .Lrep_long
	 move s7, t4
.Lrep_g0:
	sll t3, s6, 4
	addu t3, t3, t6
	sll t3, t3, 1
	addu t3, s3, t3
	addiu t3, t3, P_IS_REP_0_LONG
	RC_BIT t3, .Lshort_rep
.Lrep_long:
	addiu v0, s3, P_REP_LEN_CODER
	LEN_DECODE
	sltiu t0, s6, 7
	li s6, 11
	li t1, 8
	movn s6, t1, t0			/* state < 7 ? 8 : 11 */
	b .Lcopy
	 addiu ra, ra, 2

.Lshort_rep:
	sltiu t0, s6, 7
	li s6, 11
	li t1, 9
	movn s6, t1, t0			/* state < 7 ? 9 : 11 */
	b .Lcopy
	 li ra, 1

.Lnew_match:
	lw t0, D_REP2(a0)
	sw t0, D_REP3(a0)
	lw t0, D_REP1(a0)
	sw t0, D_REP2(a0)
	sw s7, D_REP1(a0)
	addiu v0, s3, P_LEN_CODER
	LEN_DECODE
	sltiu t0, s6, 7
	li s6, 10
	li t1, 7
	movn s6, t1, t0			/* state < 7 ? 7 : 10 */

	/* The distance: a 6-bit slot for min(len, 3), then its low bits. */
	sltiu t0, ra, 3
	li t1, 3
	movn t1, ra, t0
	sll t1, t1, 7			/* 64 probabilities per length state */
	addu t5, s3, t1
	addiu t5, t5, P_POS_SLOT
	li t4, 1
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	addiu t4, t4, -64		/* slot */
	sltiu t0, t4, 4
	bnez t0, .Ldist_done
	 move s7, t4
	srl t6, t4, 1
	addiu t6, t6, -1		/* bits below the top two */
	andi t0, t4, 1
	ori t0, t0, 2
	sllv s7, t0, t6
	sltiu t0, t4, 14
	beqz t0, .Ldist_direct
	 subu t5, s7, t4
	sll t5, t5, 1			/* the slot's reverse tree: SPEC_POS + dist - slot - 1 */
	addu t5, s3, t5
	addiu t5, t5, P_SPEC_POS - 2
	REV_TREE t5, t6
	b .Ldist_done
	 nop
.Ldist_direct:
	addiu t6, t6, -4		/* bits of probability one half, then 4 aligned */
	move t7, zero
1:	RC_NORM
	srl s2, s2, 1
	sltu t0, s1, s2
	xori t0, t0, 1			/* code >= range */
	subu t1, zero, t0
	and t1, t1, s2
	subu s1, s1, t1
	sll t7, t7, 1
	addiu t6, t6, -1
	bnez t6, 1b
	 or t7, t7, t0
	sll t7, t7, 4
	addu s7, s7, t7
	addiu t5, s3, P_ALIGN
	li t6, 4
	REV_TREE t5, t6
.Ldist_done:
	addiu t0, s7, 1
	beqz t0, .Lend_marker		/* distance all ones */
	 nop
	addiu ra, ra, 2

.Lcopy:
	/* ra bytes from distance rep0 + 1, within what has been produced. */
	addiu t0, s7, 1
	lw t1, D_DICT_SIZE(a0)
	sltu t1, t1, t0
	bnez t1, .Lcorrupt
	 lw t1, D_WRAPPED(a0)
	bnez t1, 1f
	 sltu t1, s5, t0
	bnez t1, .Lcorrupt
	 nop
1:	subu t2, s5, t0			/* source position, wrapped into the window */
	sltu t1, t2, v1
	bnez t1, 2f
	 subu t3, fp, s5		/* room before the limit */
	addu t2, t2, v1
2:	sltu t1, t3, ra
	beqz t1, 3f
	 move t4, ra			/* n */
	move t4, t3			/* cut at the limit; the rest waits */
	subu t1, ra, t3
	sw t1, D_REMAIN(a0)
3:	addu t5, s4, s5			/* destination */
	addu t3, s4, t2			/* source */
	subu t1, v1, t2
	sltu t1, t1, t4
	bnez t1, .Lcopy_wrap		/* the source run passes the window's end */
	 addu t7, t5, t4		/* destination end */
	sltiu t1, t0, 4
	bnez t1, .Lcopy_bytes
	 sltiu t1, t4, 4
	bnez t1, .Lcopy_bytes
	 subu t1, v1, t0
	sltiu t1, t1, 4
	bnez t1, .Lcopy_bytes
	 addu t6, t3, t4
	/*
	 * From 4 bytes back on, a word's source bytes are all written before it
	 * is read: move words while more than 4 bytes are left, then the last 4
	 * (which may overlap the word before). A distance within 4 of the
	 * window's size puts the source (wrapped) 1 to 3 bytes ahead, where the
	 * words moved before the last one overwrite it: bytes then.
	 */
	subu t1, t7, t5
	slti t1, t1, 5
	bnez t1, 5f
	 addiu t6, t6, -4
4:	lwl t1, 0(t3)
	lwr t1, 3(t3)
	swl t1, 0(t5)
	swr t1, 3(t5)
	addiu t5, t5, 4
	subu t1, t7, t5
	slti t1, t1, 5
	beqz t1, 4b
	 addiu t3, t3, 4
5:	lwl t1, 0(t6)
	lwr t1, 3(t6)
	swl t1, -4(t7)
	b .Lcopy_done
	 swr t1, -1(t7)
.Lcopy_bytes:
	lbu t1, 0(t3)
	addiu t3, t3, 1
	sb t1, 0(t5)
	addiu t5, t5, 1
	bne t5, t7, .Lcopy_bytes
	 nop
	b .Lcopy_done
	 nop
.Lcopy_wrap:
	addu t1, s4, t2
	lbu t1, 0(t1)
	sb t1, 0(t5)
	addiu t5, t5, 1
	addiu t2, t2, 1
	bne t2, v1, 6f
	 nop
	move t2, zero
6:	bne t5, t7, .Lcopy_wrap
	 nop
.Lcopy_done:
	addu s5, s5, t4
	addu t0, s4, s5
	lbu a1, -1(t0)
	li t0, 1
	b .Lnext
	 sw t0, D_LAST_MATCH(a0)

.Lliteral:
	/* The coder of this context: lc high bits of the previous byte, lp low bits of the position. */
	lw t0, D_LP_MASK(a0)
	lw t1, D_LC(a0)
	and t0, t7, t0
	sllv t0, t0, t1
	li t2, 8
	subu t2, t2, t1
	srlv t2, a1, t2
	addu t0, t0, t2
	sll t2, t0, 10			/* 0x300 probabilities of 2 bytes */
	sll t0, t0, 9
	addu t0, t0, t2
	addu t5, s3, t0
	addiu t5, t5, P_LITERAL
	sltiu t0, s6, 7
	beqz t0, .Lmatched
	 li t4, 1
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	TREE_STEP t5, t4
	sltiu t0, s6, 4
	addiu s6, s6, -3
	movn s6, zero, t0		/* state < 4 ? 0 : state - 3 */
.Lliteral_out:
	andi a1, t4, 0xff
	addu t0, s4, s5
	sb a1, 0(t0)
	addiu s5, s5, 1
	sw zero, D_LAST_MATCH(a0)

.Lnext:
	sltu t0, s5, fp
	beqz t0, .Lout
	 move v0, zero			/* pause */
	sltu t0, t9, s0			/* input cursor past safe_end */
	beqz t0, .Lsymbol
	 nop
	b .Lout
	 nop

.Lmatched:
	/* After a match: the byte at rep0 guides the bits until the first that differs. */
	subu t0, s5, s7
	addiu t0, t0, -1
	sltu t1, t0, v1
	bnez t1, 1f
	 nop
	addu t0, t0, v1
1:	addu t0, s4, t0
	lbu t7, 0(t0)			/* the match byte */
	ML_STEP 7, .Lml_plain7
	ML_STEP 6, .Lml_plain6
	ML_STEP 5, .Lml_plain5
	ML_STEP 4, .Lml_plain4
	ML_STEP 3, .Lml_plain3
	ML_STEP 2, .Lml_plain2
	ML_STEP 1, .Lml_plain1
	ML_STEP 0, .Lml_done
	b .Lml_done
	 nop
	/* The rest of the literal from the plain tree: .Lml_plainN has N bits to go. */
.Lml_plain7:
	TREE_STEP t5, t4
.Lml_plain6:
	TREE_STEP t5, t4
.Lml_plain5:
	TREE_STEP t5, t4
.Lml_plain4:
	TREE_STEP t5, t4
.Lml_plain3:
	TREE_STEP t5, t4
.Lml_plain2:
	TREE_STEP t5, t4
.Lml_plain1:
	TREE_STEP t5, t4
.Lml_done:
	sltiu t0, s6, 10
	addiu t1, s6, -3
	addiu s6, s6, -6
	b .Lliteral_out
	 movn s6, t1, t0		/* state < 10 ? state - 3 : state - 6 */

.Lend_marker:
	b .Lout
	 li v0, 1
.Lcorrupt:
	li v0, 2
.Lout:
	sw s0, D_PTR(a0)
	sw s1, D_CODE(a0)
	sw s2, D_RANGE(a0)
	sw s5, D_POS(a0)
	sw s6, D_STATE(a0)
	sw s7, D_REP0(a0)
	sw a1, D_PREV_BYTE(a0)
	lw ra, 44(sp)
	lw fp, 40(sp)
	lw s7, 36(sp)
	lw s6, 32(sp)
	lw s5, 28(sp)
	lw s4, 24(sp)
	lw s3, 20(sp)
	lw s2, 16(sp)
	lw s1, 12(sp)
	lw s0, 8(sp)
	jr ra
	 addiu sp, sp, 48
	.end unlzma_run_fast
	.size unlzma_run_fast, . - unlzma_run_fast
