/* Layout of the user-mode test programs: text from 4 MiB, data 64 KiB-aligned. */
ENTRY(_start)
PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}
SECTIONS
{
  . = 0x00400000;
  .text : { *(.text .text.*) *(.fixup) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  __ex_table : { __start___ex_table = .; KEEP(*(__ex_table)) __stop___ex_table = .; } :text
  . = ALIGN(0x10000);
  .data : { *(.data .data.*) *(.sdata .sdata.*) } :data
  .bss : { *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) } :data
  /DISCARD/ : { *(.comment) *(.MIPS.abiflags) *(.MIPS.options) *(.reginfo) *(.gnu.attributes) }
}
