// The boot options of the interrupt core and the settings they change:
// forced threading of handlers, and the spurious-interrupt detection modes.
#include <zavik/interrupt.h>
#include <zavik/printk.h>

namespace zavik {

bool force_irqthreads;
bool noirqdebug;
int irqfixup;

// "threadirqs" (early).
int setup_forced_irqthreads(char *) {
  force_irqthreads = true;
  return 0;
}

int noirqdebug_setup(char *) {
  noirqdebug = true;
  printk(KERN_INFO "IRQ lockup detection disabled\n");
  return 1;
}

int irqfixup_setup(char *) {
  irqfixup = 1;
  printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
  printk(KERN_WARNING "This may impact system performance.\n");
  return 1;
}

int irqpoll_setup(char *) {
  irqfixup = 2;
  printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
  printk(KERN_WARNING "This may significantly impact system performance\n");
  return 1;
}

}  // namespace zavik
