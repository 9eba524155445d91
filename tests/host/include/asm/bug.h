// Host half of the fatal check: report the site and abort, so tests can use death tests.
#pragma once

namespace zavik::host {
[[noreturn]] void bug(const char *file, int line);
}

#define BUG() ::zavik::host::bug(__FILE__, __LINE__)
