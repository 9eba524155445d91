/* The test user space's programs: static o32 executables, text from 4 MiB;
   the segments lie in the file at 4 KiB pages (the linker's max-page-size). */
ENTRY(_start)
PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}
SECTIONS
{
  . = 0x00400000;
  .text : { *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  . = ALIGN(0x10000);
  /* The global offset table goes with the data: after the zero-filled
     part it would make the linker write that part into the file. */
  .data : { *(.data .data.*) *(.got) *(.sdata .sdata.*) } :data
  .bss : { *(.bss .bss.*) *(.sbss .sbss.*) *(COMMON) } :data
  /DISCARD/ : { *(.comment) *(.MIPS.abiflags) *(.MIPS.options) *(.reginfo) *(.gnu.attributes) }
}
