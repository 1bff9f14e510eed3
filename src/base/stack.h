// Stacks for threads that need only a few KiB. A thread reserves 8 MiB of
// address space by default, which a limit on address space (ulimit -v)
// would spend on stacks; the sanitizers' redzones and frames of their own
// need more than the few KiB, so their builds get 2 MiB.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SANITIZED_STACKS 1
#endif
#endif

namespace vorn {

/// A stack of need bytes, or what the sanitizers or the system require.
inline size_t SmallStack(size_t need) {
#ifdef VORN_SANITIZED_STACKS
  need = std::max(need, size_t{2} << 20);
#endif
  return std::max<size_t>(need, PTHREAD_STACK_MIN);
}

}  // namespace vorn
