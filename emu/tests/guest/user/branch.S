/* Branches and jumps with their delay slots, branch-likely nullification,
 * and ll/sc. Each check prints a letter and the value it computed. */
#include <asm/regdef.h>
	.set noreorder
	.text
	.globl main
main:
	addiu	sp, sp, -32
	sw	ra, 28(sp)
	sw	s0, 24(sp)

	/* The delay slot runs whether or not the branch is taken. */
	li	s0, 0
	li	t0, 1
	beq	t0, t0, 1f
	 addiu	s0, s0, 1
	addiu	s0, s0, 100
1:	bne	t0, t0, 2f
	 addiu	s0, s0, 2
	addiu	s0, s0, 4
2:	li	a0, 'a'
	jal	report
	 move	a1, s0

	/* Likely: the delay slot is nullified when the branch is not taken. */
	li	s0, 0
	beql	t0, zero, 3f
	 addiu	s0, s0, 1
	addiu	s0, s0, 8
3:	bnel	t0, zero, 4f
	 addiu	s0, s0, 16
	addiu	s0, s0, 100
4:	li	a0, 'b'
	jal	report
	 move	a1, s0

	/* Signed comparisons against zero. */
	li	s0, 0
	li	t1, -5
	bltz	t1, 5f
	 nop
	addiu	s0, s0, 1
5:	bgez	t1, 6f
	 nop
	addiu	s0, s0, 2
6:	blez	zero, 7f
	 nop
	addiu	s0, s0, 4
7:	bgtz	zero, 8f
	 nop
	addiu	s0, s0, 8
8:	bgtzl	t1, 9f
	 addiu	s0, s0, 100
	blezl	t1, 9f
	 addiu	s0, s0, 16
	addiu	s0, s0, 1000
9:	li	a0, 'c'
	jal	report
	 move	a1, s0

	/* Linking branches: ra is the address after the delay slot. */
	bgezal	zero, 10f
	 nop
11:	b	12f
	 nop
10:	la	t2, 11b
	subu	a1, ra, t2		/* 0 */
	bltzall	t0, 13f			/* not taken: nullified slot, ra still written */
	 addiu	a1, a1, 77
13:	la	t2, 13b
	subu	t2, ra, t2
	addu	a1, a1, t2		/* + 0: ra is the address after the (nullified) slot */
	li	a0, 'd'
	jal	report
	 nop
	b	11b
	 nop
12:
	/* jalr through a register, with the return address in another one. */
	la	t3, 14f
	jalr	t4, t3
	 li	a1, 5
	addiu	a1, a1, 1000
14:	la	t5, 14b
	addiu	t5, t5, -4
	subu	t5, t4, t5		/* 0: t4 points after the jalr's delay slot */
	addu	a1, a1, t5
	li	a0, 'e'
	jal	report
	 nop

	/* ll/sc: success stores and sets 1; a store after eret-free ll still succeeds. */
	la	t6, word
	ll	t7, 0(t6)
	addiu	t7, t7, 1
	sc	t7, 0(t6)
	lw	a1, 0(t6)
	sll	t7, t7, 8
	or	a1, a1, t7
	li	a0, 'f'
	jal	report
	 nop

	lw	s0, 24(sp)
	lw	ra, 28(sp)
	addiu	sp, sp, 32
	jr	ra
	 li	v0, 0

/* report(a0 letter, a1 value): prints "letter value\n". */
report:
	addiu	sp, sp, -48
	sw	ra, 44(sp)
	addiu	t0, sp, 16
	sb	a0, 0(t0)
	li	t1, ' '
	sb	t1, 1(t0)
	li	t2, 8
	addiu	t0, t0, 2
1:	srl	t3, a1, 28
	sltiu	t4, t3, 10
	bnez	t4, 2f
	 addiu	t3, t3, '0'
	addiu	t3, t3, 'a' - '0' - 10
2:	sb	t3, 0(t0)
	sll	a1, a1, 4
	addiu	t2, t2, -1
	bnez	t2, 1b
	 addiu	t0, t0, 1
	li	t1, '\n'
	sb	t1, 0(t0)
	li	a0, 1
	addiu	a1, sp, 16
	jal	sys_write
	 li	a2, 11
	lw	ra, 44(sp)
	jr	ra
	 addiu	sp, sp, 48

	.data
	.align 2
word:	.word 0x41
