// Test controls of the host's one task: its command name.
#pragma once

namespace zavik::host {

// Sets the name the current task reports (at most 15 characters are kept).
void set_current_comm(const char *comm);

}  // namespace zavik::host
