ENTRY(_start)
SECTIONS
{
  . = 0x80060000;
  .text : { *(.text) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) }
  .bss : { *(.bss*) }
}
