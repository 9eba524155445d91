/* Start-up and system calls of the freestanding user test programs (o32). */
#include <asm/regdef.h>
	.set noreorder
	.text
	.globl _start
_start:
	jal	main
	 nop
	move	a0, v0
	li	v0, 4001		/* exit */
	syscall
1:	b	1b
	 nop

	.globl sys_write
sys_write:
	li	v0, 4004		/* write(a0 fd, a1 buf, a2 len) */
	syscall
	jr	ra
	 nop
