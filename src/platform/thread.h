#pragma once
// Linux stand-ins for the thread facilities of the worker pool.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tonvik::platform {

// Quality-of-service class of the calling thread. Linux has no such classes;
// worker threads keep the default scheduling.
inline void set_qos_user_initiated() {}

// The processor's spin-wait hint.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace tonvik::platform
