// The block layer's boot options: "elevator=" names the default scheduler of
// single-queue queues; "gpt" makes the GPT parser look past a missing
// protective MBR and for the alternate header at the end of the disk.
#include <zavik/elevator.h>
#include <zavik/genhd.h>
#include <zavik/string.h>

namespace zavik {

char elevator_choice[ELV_NAME_MAX];

int elevator_setup(char *str) {
  (void)strscpy(elevator_choice, str, sizeof(elevator_choice));
  return 1;
}

bool force_gpt;

int force_gpt_fn(char *) {
  force_gpt = true;
  return 1;
}

}  // namespace zavik
