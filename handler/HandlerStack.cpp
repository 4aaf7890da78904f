#include "handler/HandlerStack.h"

#include <windows.h>

#include <cstdlib>
#include <new>

namespace ZEFR {

namespace {

ProcessLock stackLock;

// Fixed storage with no destructor: the stack must stay readable while the
// process runs its exit code (the invalid-parameter handler exits holding
// the lock), and changing it under the lock must never wait for the heap,
// whose lock a crashing thread may hold while it waits for this one.
constexpr uint32_t MaximumHandlers = 256;
ExceptionHandler* entries[MaximumHandlers] = {};
uint32_t entryCount = 0;

int32_t stackIndex = 0;
int32_t passingOnDepth = 0;
volatile LONG instances = 0;

// The thread that went back to the system after its crash dump, and when.
uint32_t endingThread = 0;
ULONGLONG endingSince = 0;
// Far more than a thread needs to get from the filter's return to the end
// of its process.
constexpr ULONGLONG EndingGraceMilliseconds = 5000;

}  // namespace

ProcessLock& HandlerStack::lock() noexcept
{
    return stackLock;
}

void HandlerStack::push(ExceptionHandler* handler)
{
    if (entryCount == MaximumHandlers)
        throw std::bad_alloc();
    entries[entryCount++] = handler;
}

bool HandlerStack::isTop(const ExceptionHandler* handler) noexcept
{
    return entryCount > 0 && entries[entryCount - 1] == handler;
}

void HandlerStack::removeTop() noexcept
{
    if (entryCount > 0)
        --entryCount;
}

void HandlerStack::removeEvery(const ExceptionHandler* handler) noexcept
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (entries[i] != handler)
            entries[kept++] = entries[i];
    }
    entryCount = kept;
}

uint32_t HandlerStack::size() noexcept
{
    return entryCount;
}

ExceptionHandler* HandlerStack::at(uint32_t position) noexcept
{
    return position < entryCount ? entries[position] : nullptr;
}

ExceptionHandler* HandlerStack::enter() noexcept
{
    stackLock.enter();
    ++stackIndex;
    // More nested invocations than stacked handlers: nobody is responsible.
    if (stackIndex < 1 || static_cast<uint32_t>(stackIndex) > entryCount)
        return nullptr;
    return entries[entryCount - static_cast<uint32_t>(stackIndex)];
}

void HandlerStack::leave() noexcept
{
    --stackIndex;
    stackLock.leave();
}

int32_t HandlerStack::index() noexcept
{
    return stackIndex;
}

void HandlerStack::setPassingOnAt(int32_t depth) noexcept
{
    passingOnDepth = depth;
}

int32_t HandlerStack::passingOnAt() noexcept
{
    return passingOnDepth;
}

void HandlerStack::markProcessEnding() noexcept
{
    endingThread = GetCurrentThreadId();
    endingSince = GetTickCount64();
}

void HandlerStack::waitWhileProcessEnds() noexcept
{
    if (endingThread == 0)
        return;
    // The same thread back in the library: its process did not end.
    if (endingThread != GetCurrentThreadId()) {
        while (GetTickCount64() - endingSince < EndingGraceMilliseconds)
            Sleep(20);
    }
    endingThread = 0;
}

int32_t HandlerStack::addInstance() noexcept
{
    return InterlockedIncrement(&instances);
}

int32_t HandlerStack::removeInstance() noexcept
{
    return InterlockedDecrement(&instances);
}

int32_t HandlerStack::instanceCount() noexcept
{
    return InterlockedCompareExchange(&instances, 0, 0);
}

}  // namespace ZEFR
