/*
 * Program entry: the stack holds argc, the argument vector, its NULL, the
 * environment vector and its NULL. main(argc, argv, envp) runs and its
 * result is the exit status.
 */
	.set noreorder
	.text
	.globl _start
	.type _start, @function
_start:
	lw	$4, 0($29)		/* argc */
	addiu	$5, $29, 4		/* argv */
	sll	$8, $4, 2
	addu	$6, $5, $8
	addiu	$6, $6, 4		/* envp: past argv's NULL */
	addiu	$29, $29, -16		/* the argument save area */
	jal	main
	 nop
	move	$4, $2
	li	$2, 4246		/* exit_group */
	syscall
1:	b	1b
	 nop
	.size _start, . - _start

/*
 * long zu_syscall(long nr, long a, long b, long c, long d, long e, long f):
 * arguments 5 and 6 go on the stack where the kernel reads them; an error
 * (a3 set) comes back as minus the error number.
 */
	.globl zu_syscall
	.type zu_syscall, @function
zu_syscall:
	move	$2, $4
	move	$4, $5
	move	$5, $6
	move	$6, $7
	lw	$7, 16($29)		/* d */
	lw	$8, 20($29)		/* e */
	lw	$9, 24($29)		/* f */
	addiu	$29, $29, -32
	sw	$8, 16($29)
	sw	$9, 20($29)
	syscall
	addiu	$29, $29, 32
	beqz	$7, 1f
	 nop
	subu	$2, $0, $2
1:	jr	$31
	 nop
	.size zu_syscall, . - zu_syscall
