/*
 * liblzma's single-threaded build declares a signal-mask helper that the
 * decoders never call. Declarations only: a call would fail the link.
 */
#ifndef ZAVIK_DEPS_SHIM_SIGNAL_H
#define ZAVIK_DEPS_SHIM_SIGNAL_H

typedef unsigned long sigset_t;
int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);

#endif
