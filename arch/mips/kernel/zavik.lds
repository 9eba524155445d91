/*
 * Kernel memory layout. The image starts at 0x80060000 with the head; the
 * init-only region (init code, init data with the initcall tables, the board
 * table and the initial image) lies just below the BSS so that it can be
 * released as one range once start-up is done.
 */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

PHDRS {
  text PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x80060000;
  _text = .;

  .head.text : {
    KEEP(*(.head.text))
  } :text
  ASSERT(__kernel_entry - _text == 0x400, "entry jump must be at image offset 0x400")
  ASSERT(__image_cmdline - _text == 0x410, "command-line area must be at image offset 0x410")

  .text : {
    _stext = .;
    __sched_text_start = .;
    *(.sched.text)
    __sched_text_end = .;
    __cpuidle_text_start = .;
    *(.cpuidle.text)
    __cpuidle_text_end = .;
    *(.text .text.*)
    *(.fixup)
    _etext = .;
  } :text

  . = ALIGN(16);
  __ex_table : {
    __start___ex_table = .;
    KEEP(*(__ex_table))
    __stop___ex_table = .;
  } :text

  .rodata : {
    __start_rodata = .;
    *(.rodata .rodata.*)
    /* The test image's self-tests (empty in the shipped image). */
    . = ALIGN(4);
    __start_selftests = .;
    KEEP(*(.zavik.selftests))
    __stop_selftests = .;
    /* Symbols exported to modules, sorted by name. */
    . = ALIGN(4);
    __start___ksymtab = .;
    KEEP(*(SORT_BY_NAME(___ksymtab+*)))
    __stop___ksymtab = .;
    __start___ksymtab_gpl = .;
    KEEP(*(SORT_BY_NAME(___ksymtab_gpl+*)))
    __stop___ksymtab_gpl = .;
    __start___ksymtab_gpl_future = .;
    KEEP(*(SORT_BY_NAME(___ksymtab_gpl_future+*)))
    __stop___ksymtab_gpl_future = .;
    KEEP(*(__ksymtab_strings))
    /* The symbol table (scripts/kallsyms-link). */
    . = ALIGN(4);
    KEEP(*(.kallsyms))
    __end_rodata = .;
  } :text

  /* The image's notes (the linker's build identifier), which
     /sys/kernel/notes shows. */
  .notes : {
    . = ALIGN(4);
    __start_notes = .;
    KEEP(*(.note .note.*))
    __stop_notes = .;
  } :text

  . = ALIGN(8192);
  .data : {
    _sdata = .;
    KEEP(*(.data..init_task))
    *(.data .data.*)
    *(.sdata .sdata.*)
    _edata = .;
  } :text

  /* Init-only region: released, page by page, after the initcalls. */
  . = ALIGN(4096);
  __init_begin = .;
  .init.text : {
    _sinittext = .;
    *(.init.text .init.text.*)
    _einittext = .;
  } :text

  .init.data : {
    . = ALIGN(16);
    *(.init.data .init.data.*)
    *(.init.rodata .init.rodata.*)
    . = ALIGN(4);
    __initcall_early_start = .;
    KEEP(*(SORT_BY_NAME(.initcallearly.init*)))
    __initcall_early_end = .;
    __initcall0_start = .;
    KEEP(*(SORT_BY_NAME(.initcall0.init*)))
    __initcall1_start = .;
    KEEP(*(SORT_BY_NAME(.initcall1.init*)))
    __initcall2_start = .;
    KEEP(*(SORT_BY_NAME(.initcall2.init*)))
    __initcall3_start = .;
    KEEP(*(SORT_BY_NAME(.initcall3.init*)))
    __initcall4_start = .;
    KEEP(*(SORT_BY_NAME(.initcall4.init*)))
    __initcall5_start = .;
    KEEP(*(SORT_BY_NAME(.initcall5.init*)))
    __initcall6_start = .;
    KEEP(*(SORT_BY_NAME(.initcall6.init*)))
    __initcall7_start = .;
    KEEP(*(SORT_BY_NAME(.initcall7.init*)))
    __initcall_end = .;
    __con_initcall_start = .;
    KEEP(*(SORT_BY_NAME(.initcallcon.init*)))
    __con_initcall_end = .;
    . = ALIGN(4);
    __initramfs_start = .;
    KEEP(*(.init.ramfs))
    __initramfs_end = .;
    . = ALIGN(4);
    __mips_machines_start = .;
    KEEP(*(.mips.machines.init))
    __mips_machines_end = .;
  } :text

  . = ALIGN(4096);
  __init_end = .;

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_stop = .;
  } :text

  . = ALIGN(4096);
  _end = .;

  /DISCARD/ : {
    *(.comment)
    *(.note .note.*)
    *(.MIPS.abiflags)
    *(.MIPS.options)
    *(.reginfo)
    *(.eh_frame .eh_frame_hdr)
    *(.gnu.attributes)
  }
}
