#pragma once
// The one place where compiler differences are isolated. Library code uses
// these macros instead of compiler-specific keywords or builtins.

#if defined(_MSC_VER) && !defined(__clang__)
#define LUMO_COMPILER_MSVC 1
#elif defined(__GNUC__) || defined(__clang__)
#define LUMO_COMPILER_GCC 1
#else
#error "unsupported compiler"
#endif

#if defined(LUMO_COMPILER_MSVC)
#include <intrin.h>
#define LUMO_NOINLINE         __declspec(noinline)
#define LUMO_FORCEINLINE      __forceinline
#define LUMO_RETURN_ADDRESS() _ReturnAddress()
#define LUMO_DEBUG_BREAK()    __debugbreak()
#define LUMO_FUNCTION_NAME    __FUNCTION__
// Keeps the compiler from merging, reordering or removing a memory access
// across this point (a compiler barrier, not a CPU fence).
#define LUMO_COMPILER_BARRIER() _ReadWriteBarrier()
#else
#define LUMO_NOINLINE           __attribute__((noinline))
#define LUMO_FORCEINLINE        inline __attribute__((always_inline))
#define LUMO_RETURN_ADDRESS()   __builtin_return_address(0)
#define LUMO_DEBUG_BREAK()      __builtin_trap()
#define LUMO_FUNCTION_NAME      __func__
#define LUMO_COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")
#endif

// Locking rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these; other compilers see nothing. A lock type is a
// capability, a field names the lock that guards it, a function names the
// locks it needs or takes, a scoped guard holds its lock for its scope.
#if defined(__clang__)
#define LUMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMO_THREAD_ANNOTATION(x)
#endif
#define LUMO_CAPABILITY(name)          LUMO_THREAD_ANNOTATION(capability(name))
#define LUMO_SCOPED_CAPABILITY         LUMO_THREAD_ANNOTATION(scoped_lockable)
#define LUMO_GUARDED_BY(lock)          LUMO_THREAD_ANNOTATION(guarded_by(lock))
#define LUMO_PT_GUARDED_BY(lock)       LUMO_THREAD_ANNOTATION(pt_guarded_by(lock))
#define LUMO_REQUIRES(...)             LUMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define LUMO_ACQUIRE(...)              LUMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LUMO_RELEASE(...)              LUMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define LUMO_TRY_ACQUIRE(...)          LUMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define LUMO_EXCLUDES(...)             LUMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LUMO_RETURN_CAPABILITY(x)      LUMO_THREAD_ANNOTATION(lock_returned(x))
#define LUMO_NO_THREAD_SAFETY_ANALYSIS LUMO_THREAD_ANNOTATION(no_thread_safety_analysis)
