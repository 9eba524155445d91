/* The compression libraries need only the fixed-width types and their limits. */
#ifndef ZAVIK_DEPS_SHIM_INTTYPES_H
#define ZAVIK_DEPS_SHIM_INTTYPES_H

#include <stdint.h>

#endif
