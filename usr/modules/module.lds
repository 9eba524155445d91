/* Links a test module's objects into one relocatable object: the exports
   of each symbol's own section joined, sorted by name, into __ksymtab. */
SECTIONS {
  __ksymtab 0 : { *(SORT_BY_NAME(___ksymtab+*)) }
  __ksymtab_gpl 0 : { *(SORT_BY_NAME(___ksymtab_gpl+*)) }
}
