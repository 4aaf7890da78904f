#include "interface/InterfaceState.h"

#include <windows.h>

#include "handler/HandlerStack.h"
#include "interface/ExceptionHandlerWrapper.h"

namespace ZEFR {

namespace {

InterfaceLock interfaceLock;
ExceptionHandlerWrapper* active = nullptr;
volatile LONG serverProcess = 0;
uintptr_t lastSerialNumber = 0;

}  // namespace

InterfaceLock& InterfaceState::lock() noexcept
{
    return interfaceLock;
}

ExceptionHandlerWrapper* InterfaceState::activeHandler() noexcept
{
    return active;
}

void InterfaceState::activate(std::unique_ptr<ExceptionHandlerWrapper> handler) noexcept
{
    ProcessLock::Guard guard(HandlerStack::lock());
    active = handler.release();
}

void InterfaceState::destroyActiveHandler() noexcept
{
    ProcessLock::Guard guard(HandlerStack::lock());
    ExceptionHandlerWrapper* handler = active;
    active = nullptr;
    setServerProcessId(0);
    delete handler;
}

void InterfaceState::destroy(std::unique_ptr<ExceptionHandlerWrapper> handler) noexcept
{
    ProcessLock::Guard guard(HandlerStack::lock());
    handler.reset();
}

uint32_t InterfaceState::serverProcessId() noexcept
{
    return static_cast<uint32_t>(InterlockedCompareExchange(&serverProcess, 0, 0));
}

void InterfaceState::setServerProcessId(uint32_t id) noexcept
{
    InterlockedExchange(&serverProcess, static_cast<LONG>(id));
}

uintptr_t InterfaceState::nextSerialNumber() noexcept
{
    return ++lastSerialNumber;
}

}  // namespace ZEFR
