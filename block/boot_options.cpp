// The block layer's boot option: "elevator=" names the default scheduler of
// single-queue queues.
#include <zavik/elevator.h>
#include <zavik/string.h>

namespace zavik {

char elevator_choice[ELV_NAME_MAX];

int elevator_setup(char *str) {
  (void)strscpy(elevator_choice, str, sizeof(elevator_choice));
  return 1;
}

}  // namespace zavik
