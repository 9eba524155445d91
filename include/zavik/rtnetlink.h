// The routing-netlink mutex (RTNL): every network configuration change holds
// it. Releasing it runs the device unregistration todo list.
#pragma once

#include <zavik/printk.h>

namespace zavik {

inline constexpr int RTM_NEWLINK = 16;
inline constexpr int RTM_DELLINK = 17;
// rtnl_link_state of a device made by a link type.
inline constexpr unsigned short RTNL_LINK_INITIALIZED = 0;
inline constexpr unsigned short RTNL_LINK_INITIALIZING = 1;

void rtnl_lock();
void rtnl_unlock();
int rtnl_trylock();
bool rtnl_is_locked();
// Releases the mutex without running the todo list (the todo list itself uses it).
void __rtnl_unlock();
void rtnl_assert_failed(const char *file, int line);
struct mutex;
// The mutex itself, for the route-netlink socket's dumps.
mutex *rtnl_mutex_ptr();
struct skbuff;
// Queues a chain of buffers (linked through next) to be freed after the
// mutex is released.
void rtnl_kfree_skbs(skbuff *head, skbuff *tail);

// Files name themselves in the message by defining RTNL_SRC after their includes.
#ifndef RTNL_SRC
#define RTNL_SRC __FILE__
#endif
#define ASSERT_RTNL()                                 \
  do {                                                \
    if (!::zavik::rtnl_is_locked()) [[unlikely]]      \
      ::zavik::rtnl_assert_failed(RTNL_SRC, __LINE__); \
  } while (0)

}  // namespace zavik
