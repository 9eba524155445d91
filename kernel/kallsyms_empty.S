/*
 * An empty symbol table, for images linked without the generated one (the
 * dependency check): weak, so the generated table replaces it.
 */
	.section .rodata.kallsyms_empty, "a"
	.align 2
	.weak kallsyms_relative_base, kallsyms_num_syms, kallsyms_offsets, kallsyms_markers, kallsyms_names
kallsyms_relative_base:
kallsyms_num_syms:
kallsyms_offsets:
kallsyms_markers:
kallsyms_names:
	.word 0
