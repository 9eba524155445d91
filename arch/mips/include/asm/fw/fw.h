// The boot loader's side of start-up: its argument vector and environment as
// the entry registers described them, and the command line built from them.
// The loader's strings are read in place and never copied, except into the
// command line.
#pragma once

#include <zavik/types.h>

// Turning a loader address into a pointer: direct on the target, through a
// test memory map on the host.
#include <asm/fw/fw_addr.h>

namespace zavik {

// Valid only when the count word lies outside and the vector inside the kernel
// segment; otherwise 0 arguments and no vector.
extern u32 fw_arg_count;
extern u32 fw_arg_vector;  // address of fw_arg_count string addresses, 0 for none
// Address of the NULL-terminated environment, 0 for none. Its first string
// decides the form: with '=' every entry is name=value, else name and value
// alternate.
extern u32 fw_env_vector;

// Reads the entry registers and builds the command line from arguments 1 .. count-1.
void fw_init_cmdline();
// The command line from the boot loader side (4096 bytes).
char *fw_getcmdline();
// The value of the environment entry `name` in the loader's memory, or NULL.
char *fw_getenv(const char *name);
// The value parsed as a number (base 0); 0 when missing or not a number.
unsigned long fw_getenvl(const char *name);

// Sets only fw_env_vector from the entry registers.
void fw_init_env();

}  // namespace zavik
