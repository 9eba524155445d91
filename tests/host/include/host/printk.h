// Test controls of the host capture of kernel messages: printk is the real
// log, and a reader copies each new record here (with its level marker when
// the message began with one, and its newline when it ended with one), so
// tests can check what was printed and at which level. Records of one line
// assembled from continuation fragments count as one message.
#pragma once

#include <stddef.h>

namespace zavik::host {

struct printk_log {
  int count;          // records stored since the last reset
  size_t len;         // bytes in text
  char text[16384];   // the messages one after another, NUL-terminated
};
extern printk_log printk_messages;
void reset_printk();

}  // namespace zavik::host
