// The host coprocessor-0 model (see <host/cp0.h>).
#include <string.h>

#include <host/cp0.h>

namespace zavik::host {

cp0_model cp0;

void reset_cp0() { memset(&cp0, 0, sizeof(cp0)); }

}  // namespace zavik::host
