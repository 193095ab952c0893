/*
 * Sets three glibc malloc tunables through mallopt, ignoring each call's result.
 */
#include "engine/util/allocator.h"

#include <malloc.h>

namespace kavri {

void tune_allocator_for_transfers() noexcept {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_ARENA_MAX, 8);
}

}  // namespace kavri
