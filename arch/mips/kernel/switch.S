/*
 * The register switch between two tasks.
 *
 * __resume(prev thread, next thread, next thread_info) saves the callee-saved
 * registers, stack pointer, frame pointer, return address and Status of
 * prev, loads those of next and returns, on next's stack, the thread record
 * of prev. The offsets are those of thread_struct (asserted in process.cpp).
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>

#define THREAD_REG16 0
#define THREAD_REG29 32
#define THREAD_REG30 36
#define THREAD_REG31 40
#define THREAD_STATUS 44

	.set noreorder
	.set noat

	.text
	.globl __resume
	.type __resume, @function
	.ent __resume
__resume:
	mfc0 t1, CP0_STATUS
	sw t1, THREAD_STATUS(a0)
	sw s0, THREAD_REG16 + 0(a0)
	sw s1, THREAD_REG16 + 4(a0)
	sw s2, THREAD_REG16 + 8(a0)
	sw s3, THREAD_REG16 + 12(a0)
	sw s4, THREAD_REG16 + 16(a0)
	sw s5, THREAD_REG16 + 20(a0)
	sw s6, THREAD_REG16 + 24(a0)
	sw s7, THREAD_REG16 + 28(a0)
	sw sp, THREAD_REG29(a0)
	sw fp, THREAD_REG30(a0)
	sw ra, THREAD_REG31(a0)

	/*
	 * Thread pointer first, then the stack pointer, then kernelsp: an
	 * interrupt taken between the steps sees a consistent pair.
	 */
	move gp, a2
	lw s0, THREAD_REG16 + 0(a1)
	lw s1, THREAD_REG16 + 4(a1)
	lw s2, THREAD_REG16 + 8(a1)
	lw s3, THREAD_REG16 + 12(a1)
	lw s4, THREAD_REG16 + 16(a1)
	lw s5, THREAD_REG16 + 20(a1)
	lw s6, THREAD_REG16 + 24(a1)
	lw s7, THREAD_REG16 + 28(a1)
	lw sp, THREAD_REG29(a1)
	lw fp, THREAD_REG30(a1)
	lw ra, THREAD_REG31(a1)

	addiu t0, a2, _THREAD_SIZE - 32
	la t2, kernelsp
	sw t0, 0(t2)

	/* next's Status, with the live interrupt enable and masks. */
	li t2, ST0_IM | ST0_IE
	and t1, t1, t2
	lw t3, THREAD_STATUS(a1)
	nor t2, zero, t2
	and t3, t3, t2
	or t3, t3, t1
	mtc0 t3, CP0_STATUS
	ehb

	jr ra
	 move v0, a0
	.end __resume
	.size __resume, . - __resume
