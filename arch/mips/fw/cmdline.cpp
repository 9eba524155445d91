// The boot loader's argument vector and environment: which entry registers
// are usable, the command line joined from the arguments, and environment
// lookups in both of the loader's formats.
#include <asm/bootinfo.h>
#include <asm/fw/fw.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/string.h>

namespace zavik {

u32 fw_arg_count __initdata;
u32 fw_arg_vector __initdata;
u32 fw_env_vector __initdata;

namespace {

char prom_cmdline[COMMAND_LINE_SIZE] __initdata;

constexpr u32 KSEG_BIT = 0x80000000;

bool in_kernel_segment(u32 addr) { return addr & KSEG_BIT; }

// The loader's string at addr, or NULL for an address outside the kernel segment.
const char *fw_string(u32 addr) { return in_kernel_segment(addr) ? fw_ptr<const char>(addr) : nullptr; }

}  // namespace

__init void fw_init_env() {
  u32 envp = fw_boot_args[2];
  fw_env_vector = in_kernel_segment(envp) ? envp : 0;
}

__init void fw_init_cmdline() {
  u32 argc = fw_boot_args[0];
  u32 argv = fw_boot_args[1];

  if (!in_kernel_segment(argc) && in_kernel_segment(argv)) {
    fw_arg_count = argc & 0xffff;
    fw_arg_vector = argv;
  } else {
    fw_arg_count = 0;
    fw_arg_vector = 0;
  }
  fw_init_env();

  // Argument 0 is the loader's own program name.
  prom_cmdline[0] = '\0';
  const u32 *args = fw_arg_vector ? fw_ptr<const u32>(fw_arg_vector) : nullptr;
  bool first = true;
  for (u32 i = 1; i < fw_arg_count; i++) {
    const char *arg = fw_string(args[i]);
    if (!arg)
      continue;
    if (!first)
      strlcat(prom_cmdline, " ", sizeof(prom_cmdline));
    strlcat(prom_cmdline, arg, sizeof(prom_cmdline));
    first = false;
  }
}

char *fw_getcmdline() { return prom_cmdline; }

__init char *fw_getenv(const char *name) {
  if (!fw_env_vector)
    return nullptr;
  const u32 *env = fw_ptr<const u32>(fw_env_vector);
  const char *first = fw_string(env[0]);
  if (!first)
    return nullptr;

  bool pairs = !strchr(first, '=');
  size_t len = strlen(name);
  for (size_t i = 0;; i += pairs ? 2 : 1) {
    const char *entry = fw_string(env[i]);
    if (!entry)
      return nullptr;
    if (pairs) {
      // A name without its value ends the list: never step over the terminator.
      const char *value = fw_string(env[i + 1]);
      if (!value || !strncmp(name, entry, len))
        return const_cast<char *>(value);
    } else if (!strncmp(name, entry, len) && entry[len] == '=') {
      return const_cast<char *>(entry + len + 1);
    }
  }
}

__init unsigned long fw_getenvl(const char *name) {
  unsigned long value;
  const char *text = fw_getenv(name);
  if (!text || kstrtoul(text, 0, &value))
    return 0;
  return value;
}

}  // namespace zavik
