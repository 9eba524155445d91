// What the file layer tells event polling: a file's final close removes it
// from every instance that watches it.
#pragma once

namespace zavik {

struct file;

// Removes every item watching the file (the epoll mutex, then each instance's lock).
void eventpoll_release_file(file *file);

}  // namespace zavik
