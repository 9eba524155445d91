// The restart record of an interrupted system call: what the call needs to
// resume where it stopped when user space restarts it (nanosleep keeps its
// clock, absolute expiry and where to report the time left).
#pragma once

#include <zavik/compiler.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

// How nanosleep reports the remaining time.
enum timespec_type : int {
  TT_NONE = 0,    // not wanted
  TT_NATIVE = 1,  // copied to rmtp as a timespec
};

struct pollfd;

struct restart_block {
  long (*fn)(restart_block *);
  struct {
    clockid_t clockid;
    timespec_type type;
    timespec __user *rmtp;
    u64 expires;
  } nanosleep;
  // An interrupted timed futex wait: its word, value, flags and absolute expiry.
  struct {
    u32 __user *uaddr;
    u32 val;
    u32 flags;
    u32 bitset;
    u64 time;
  } futex;
  // An interrupted poll: its records and absolute deadline.
  struct {
    struct pollfd __user *ufds;
    int nfds;
    int has_timeout;
    s64 tv_sec;
    long tv_nsec;
  } poll;
};

// The current task's restart record.
restart_block *current_restart_block();

}  // namespace zavik
