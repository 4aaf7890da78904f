#pragma once
// Calls a function of another module (a host's callback) so that neither a
// C++ exception of this runtime nor the structured exception that another
// compiler's C++ runtime raises for its own throw (code 0xE06D7363) leaves
// it. Every other structured exception (an access violation, a stack
// overflow) passes through untouched: it is a crash like any other.

namespace velmor::lumo::osdep {

// The exception code of a C++ throw in the Microsoft runtime.
constexpr unsigned long ForeignCppExceptionCode = 0xE06D7363;

using GuardedFunction = void (*)(void* context);

// True when the function returned; false when an exception was dropped.
// Allocates nothing and takes no lock.
bool CallDroppingForeignExceptions(GuardedFunction function, void* context) noexcept;

// The same for any callable, which is run by reference.
template <typename Callable>
bool CallDroppingForeignExceptions(Callable& callable) noexcept {
    return CallDroppingForeignExceptions([](void* context) { (*static_cast<Callable*>(context))(); }, &callable);
}

}  // namespace velmor::lumo::osdep
