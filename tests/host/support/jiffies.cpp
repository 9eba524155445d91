// Host half of the tick counter: tests set it to move time.
#include <zavik/jiffies.h>

namespace zavik {

volatile unsigned long jiffies;

}  // namespace zavik
