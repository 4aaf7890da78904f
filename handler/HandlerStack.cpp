#include "handler/HandlerStack.h"

#include <windows.h>

#include <cstdlib>
#include <new>

namespace ZEFR {

namespace {

ProcessLock stackLock;

// Plain storage with no destructor: the stack must stay readable while the
// process runs its exit code (the invalid-parameter handler exits holding
// the lock). Crash paths only read it.
ExceptionHandler** entries = nullptr;
uint32_t entryCount = 0;
uint32_t entryCapacity = 0;

int32_t stackIndex = 0;
volatile LONG instances = 0;
volatile LONG servingThread = 0;

void releaseWhenEmpty() noexcept
{
    if (entryCount == 0) {
        std::free(entries);
        entries = nullptr;
        entryCapacity = 0;
    }
}

}  // namespace

ProcessLock& HandlerStack::lock() noexcept
{
    return stackLock;
}

void HandlerStack::push(ExceptionHandler* handler)
{
    if (entryCount == entryCapacity) {
        uint32_t capacity = entryCapacity * 2 + 1;
        void* grown = std::realloc(entries, capacity * sizeof(ExceptionHandler*));
        if (!grown)
            throw std::bad_alloc();
        entries = static_cast<ExceptionHandler**>(grown);
        entryCapacity = capacity;
    }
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
    releaseWhenEmpty();
}

void HandlerStack::removeEvery(const ExceptionHandler* handler) noexcept
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (entries[i] != handler)
            entries[kept++] = entries[i];
    }
    entryCount = kept;
    releaseWhenEmpty();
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

void HandlerStack::setServingThread(uint32_t threadId) noexcept
{
    InterlockedExchange(&servingThread, static_cast<LONG>(threadId));
}

bool HandlerStack::isServingThread() noexcept
{
    LONG serving = InterlockedCompareExchange(&servingThread, 0, 0);
    return serving != 0 && static_cast<DWORD>(serving) == GetCurrentThreadId();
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
