// The "reboot=" option and the settings it changes; apart from reboot.cpp so
// that the option table builds on its own.
#include <zavik/ctype.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/reboot.h>
#include <zavik/string.h>

namespace zavik {

int reboot_mode = REBOOT_COLD;
int reboot_cpu;

// "reboot=": a list of modes by first letter and an optional processor number.
int reboot_setup(char *str) {
  for (;;) {
    switch (*str) {
      case 'w':
        reboot_mode = REBOOT_WARM;
        break;
      case 'c':
        reboot_mode = REBOOT_COLD;
        break;
      case 'h':
        reboot_mode = REBOOT_HARD;
        break;
      case 's': {
        const char *num = str + 1;
        if (!strncmp(str, "smp", 3))
          num = str + 3;
        if (isdigit(*num)) {
          int cpu = static_cast<int>(simple_strtoul(num, nullptr, 0));
          if (cpu >= 1) {
            pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n", cpu,
                   1);
            break;
          }
          reboot_cpu = cpu;
        } else {
          reboot_mode = REBOOT_SOFT;
        }
        break;
      }
      case 'g':
        reboot_mode = REBOOT_GPIO;
        break;
      default:
        // 'a', 'b', 'e', 'k', 'p', 't', 'f' choose methods of other machines.
        break;
    }
    str = strchr(str, ',');
    if (!str)
      break;
    str++;
  }
  return 1;
}

}  // namespace zavik
