// The architecture step of start-up and the early console it starts.
#pragma once

namespace zavik {

// Identifies processor and SoC, builds the command line, registers memory and
// starts cache and paging set-up; *cmdline_p gets the command line to parse.
void setup_arch(char **cmdline_p);

// Registers the polled "early" console once.
void setup_early_printk();

// Lowest and highest usable page frame of low memory and the highest page
// frame number, as the boot-memory set-up found them.
extern unsigned long min_low_pfn;
extern unsigned long max_low_pfn;
extern unsigned long max_pfn;

}  // namespace zavik

namespace zavik {

// The platform's polled character output behind the early console.
void prom_putchar(char c);

}  // namespace zavik
