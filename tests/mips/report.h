// Failure reports of the tests that run on the emulated processor. Each test
// defines put() for its console (the user-mode write call or the UART); fail()
// counts every failure in `failures` and prints the first 20.
#pragma once

namespace {

void put(const char *s);

int failures;

[[maybe_unused]] void put_num(unsigned long v) {
  char buf[12];
  int i = sizeof(buf);
  buf[--i] = 0;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  put(buf + i);
}

[[maybe_unused]] void fail(const char *what, unsigned long a, unsigned long b, unsigned long c) {
  if (++failures > 20)
    return;
  put("FAIL ");
  put(what);
  put(" ");
  put_num(a);
  put(" ");
  put_num(b);
  put(" ");
  put_num(c);
  put("\n");
}

}  // namespace
