/* Assertions of the compression libraries: off in NDEBUG builds, a trap otherwise. */
#undef assert
#ifdef NDEBUG
#define assert(expr) ((void)0)
#else
#define assert(expr) ((expr) ? (void)0 : __builtin_trap())
#endif
