// Asynchronous function calls, ordered by cookie, in domains.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

using async_cookie = u64;
using async_func_t = void (*)(void *data, async_cookie cookie);

// Calls in a registered domain are also waited for by the system-wide waits.
struct async_domain {
  list_head pending;
  unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) ::zavik::async_domain name = {LIST_HEAD_INIT(name.pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::zavik::async_domain name = {LIST_HEAD_INIT(name.pending), 0}

// Runs func(data, cookie) on an unbound worker (at once in the caller when
// no record can be had); returns the call's cookie.
async_cookie async_schedule(async_func_t func, void *data);
async_cookie async_schedule_domain(async_func_t func, void *data, async_domain *domain);
// Wait until no call is outstanding: of any registered domain, or of one.
void async_synchronize_full();
void async_synchronize_full_domain(async_domain *domain);
// Wait until every call older than cookie has finished: in the default
// domain, or in one (NULL: all registered domains).
void async_synchronize_cookie(async_cookie cookie);
void async_synchronize_cookie_domain(async_cookie cookie, async_domain *domain);
void async_unregister_domain(async_domain *domain);
// True inside a function that async_schedule runs.
bool current_is_async();

}  // namespace zavik
