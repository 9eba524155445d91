// Test controls of the host halves of the user-memory services the I/O
// vector iterator uses, beyond the fault address of host/uaccess.h: the
// thread's address limit and the object-size checks made on user copies.
#pragma once

namespace zavik::host {

// While set, the thread runs with the kernel's address limit.
extern bool kernel_ds;
// __check_object_size calls so far.
extern int object_size_checks;

}  // namespace zavik::host
