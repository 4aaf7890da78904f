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
#define LUMO_NOINLINE __declspec(noinline)
#define LUMO_FORCEINLINE __forceinline
#define LUMO_RETURN_ADDRESS() _ReturnAddress()
#define LUMO_DEBUG_BREAK() __debugbreak()
#define LUMO_FUNCTION_NAME __FUNCTION__
// Keeps the compiler from merging, reordering or removing a memory access
// across this point (a compiler barrier, not a CPU fence).
#define LUMO_COMPILER_BARRIER() _ReadWriteBarrier()
#else
#define LUMO_NOINLINE __attribute__((noinline))
#define LUMO_FORCEINLINE inline __attribute__((always_inline))
#define LUMO_RETURN_ADDRESS() __builtin_return_address(0)
#define LUMO_DEBUG_BREAK() __builtin_trap()
#define LUMO_FUNCTION_NAME __func__
#define LUMO_COMPILER_BARRIER() __asm__ __volatile__("" ::: "memory")
#endif
