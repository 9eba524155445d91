/* Output helpers of the user test programs: text and hexadecimal words. */
#pragma once
/* Collects output in a static 4096-byte buffer and writes it to descriptor 1 when it is full or
   flush is called, so a program must call flush before it ends. */
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;

int sys_write(int fd, const void* buf, u32 len);

static char outbuf[4096];
static u32 outlen;

static void flush(void) {
  if (outlen)
    sys_write(1, outbuf, outlen);
  outlen = 0;
}
static void putc_(char c) {
  if (outlen == sizeof outbuf)
    flush();
  outbuf[outlen++] = c;
}
static void puts_(const char* s) {
  while (*s)
    putc_(*s++);
}
/* Always eight digits: 0x1f prints as 0000001f. */
static void hex(u32 v) {
  for (int i = 28; i >= 0; i -= 4)
    putc_("0123456789abcdef"[(v >> i) & 15]);
}
static void line(const char* name, u32 a, u32 b, u32 r) {
  puts_(name);
  putc_(' ');
  hex(a);
  putc_(' ');
  hex(b);
  puts_(" -> ");
  hex(r);
  putc_('\n');
}
