// The /dev/kmsg write mode: its words and the "printk.devkmsg=" option.
#include <zavik/errno.h>
#include <zavik/string.h>
#include <zavik/syslog.h>

namespace zavik {

char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";
unsigned int devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;

int __control_devkmsg(const char *str) {
  if (!str)
    return -EINVAL;
  if (!strncmp(str, "on", 2)) {
    devkmsg_log = (devkmsg_log & DEVKMSG_LOG_MASK_LOCK) | DEVKMSG_LOG_MASK_ON;
    return 2;
  }
  if (!strncmp(str, "off", 3)) {
    devkmsg_log = (devkmsg_log & DEVKMSG_LOG_MASK_LOCK) | DEVKMSG_LOG_MASK_OFF;
    return 3;
  }
  if (!strncmp(str, "ratelimit", 9)) {
    devkmsg_log = (devkmsg_log & DEVKMSG_LOG_MASK_LOCK) | DEVKMSG_LOG_MASK_DEFAULT;
    return 9;
  }
  return -EINVAL;
}

int control_devkmsg(char *str) {
  if (__control_devkmsg(str) < 0)
    return 1;
  // The sysctl shows the word the command line chose; "ratelimit" is
  // there already.
  if (devkmsg_log & DEVKMSG_LOG_MASK_ON)
    strcpy(devkmsg_log_str, "on");
  else if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
    strcpy(devkmsg_log_str, "off");
  // A mode set on the command line is not changed later.
  devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
  return 1;
}

}  // namespace zavik
