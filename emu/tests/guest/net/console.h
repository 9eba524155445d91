/*
 * The network test programs' console (the 16550 UART at 0x18020000) and
 * their argument parsing.
 */
#define UART ((volatile unsigned *)0xb8020000)

static void putc(char c) {
  while (!(UART[5] & 0x20))
    ;
  UART[0] = (unsigned char)c;
}
static void puts(const char *s) {
  while (*s)
    putc(*s++);
}
static void putn(unsigned v) {
  char b[12];
  int n = 0;
  do
    b[n++] = (char)('0' + v % 10);
  while (v /= 10);
  while (n)
    putc(b[--n]);
}
/* 115200 baud at the 40 MHz reference clock, 8N1, FIFOs on. */
static void console_init(void) { UART[3] = 0x83, UART[0] = 22, UART[1] = 0, UART[3] = 0x03, UART[2] = 0x07; }

static int starts(const char *s, const char *p) {
  while (*p)
    if (*s++ != *p++)
      return 0;
  return 1;
}
static unsigned num(const char *s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9')
    v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}
