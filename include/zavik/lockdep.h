// Lock classes. Locks and wait queues carry a name and a class key for the
// lock checker; on this system both are labels only.
#pragma once

namespace zavik {

struct lock_class_key {};

}  // namespace zavik
