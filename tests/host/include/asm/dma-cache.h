// Host half: the target header itself (the cache instructions it uses come
// from the host r4kcache.h, which records them).
#pragma once
#include "../../../../arch/mips/include/asm/dma-cache.h"
