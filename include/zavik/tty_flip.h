// The driver side of the flip buffers: received bytes go into the port's
// queue from any context (no sleeping) and a push hands them to the line
// discipline from a work item.
#pragma once

#include <zavik/tty.h>

namespace zavik {

int tty_buffer_request_room(tty_port *port, size_t size);
int tty_insert_flip_string_flags(tty_port *port, const unsigned char *chars, const char *flags, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port *port, const unsigned char *chars, char flag, size_t size);
int tty_prepare_flip_string(tty_port *port, unsigned char **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
void tty_schedule_flip(tty_port *port);
int __tty_insert_flip_char(tty_port *port, unsigned char ch, char flag);

inline int tty_insert_flip_char(tty_port *port, unsigned char ch, char flag) {
  tty_buffer *tb = port->buf.tail;
  int change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;
  if (!change && tb->used < tb->size) {
    if (~tb->flags & TTYB_NORMAL)
      *flag_buf_ptr(tb, tb->used) = flag;
    *char_buf_ptr(tb, tb->used++) = ch;
    return 1;
  }
  return __tty_insert_flip_char(port, ch, flag);
}

inline int tty_insert_flip_string(tty_port *port, const unsigned char *chars, size_t size) {
  return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

}  // namespace zavik
