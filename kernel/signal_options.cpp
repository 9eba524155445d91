// The boot option of the signal code; apart from signal.cpp so that the host
// tests of the option table link it.
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/sched/signal.h>

namespace zavik {

int print_fatal_signals;

int __init setup_print_fatal_signals(char *str) {
  get_option(&str, &print_fatal_signals);
  return 1;
}

}  // namespace zavik
