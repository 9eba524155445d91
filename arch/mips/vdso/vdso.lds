/*
 * The vdso: one read-and-execute segment linked at 0 that holds everything
 * (headers, dynamic tables, notes, code), so that the image is one page
 * mapped as it stands. The code finds the data page one page below.
 */
OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	abiflags 0x70000003;	/* PT_MIPS_ABIFLAGS */
	reginfo 0x70000000;	/* PT_MIPS_REGINFO */
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
}

ENTRY(__vdso_gettimeofday)

SECTIONS
{
	. = SIZEOF_HEADERS;
	.MIPS.abiflags : { *(.MIPS.abiflags) } :text :abiflags
	.reginfo : { *(.reginfo) } :text :reginfo
	.hash : { *(.hash) } :text
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.dynamic : { *(.dynamic) } :text :dynamic
	.note : { *(.note.*) } :text :note
	.text : { *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) }
	.got : { *(.got) }
	.got.plt : { *(.got.plt) }
	/DISCARD/ : { *(.data .data.* .bss .bss.* .sdata .sbss .eh_frame .eh_frame_hdr .MIPS.options .pdr .comment .gnu.attributes) }
}
