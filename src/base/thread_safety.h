// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards which state, and which functions need it held. Other
// compilers see nothing.
#pragma once

#if defined(__clang__)
#define VORN_TSA(x) __attribute__((x))
#else
#define VORN_TSA(x)
#endif

#define CAPABILITY(x) VORN_TSA(capability(x))
#define SCOPED_CAPABILITY VORN_TSA(scoped_lockable)
#define GUARDED_BY(x) VORN_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VORN_TSA(pt_guarded_by(x))
#define REQUIRES(...) VORN_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VORN_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VORN_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORN_TSA(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORN_TSA(lock_returned(x))
#define ASSERT_CAPABILITY(x) VORN_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VORN_TSA(no_thread_safety_analysis)
