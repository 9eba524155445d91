/* The fault-test image: linked like the kernel at 0x80060000. */
ENTRY(_start)
SECTIONS
{
  . = 0x80060000;
  .text : { KEEP(*(.head.text)) *(.text .text.*) *(.fixup) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(16);
  __ex_table : { __start___ex_table = .; KEEP(*(__ex_table)) __stop___ex_table = .; }
  .data : { *(.data .data.*) *(.sdata .sdata.*) }
  . = ALIGN(16);
  .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) . = ALIGN(4); __bss_end = .; }
  /DISCARD/ : { *(.comment) *(.MIPS.abiflags) *(.MIPS.options) *(.reginfo) *(.gnu.attributes) }
}
