#include "interface/ExceptionHandlerWrapper.h"

#include "interface/Adapters.h"
#include "interface/InterfaceState.h"

namespace {
// The three entry points, and whether the host catches its own stack
// overflows (the first-chance handler then leaves them to it).
constexpr uint32_t HandlerTypeMask = 7 | ZEFR_OPTION_HOST_HANDLES_STACK_OVERFLOW;
}  // namespace

// In the base initialiser, options is the parameter; the member of that name is not set until the
// base has been built.
ExceptionHandlerWrapper::ExceptionHandlerWrapper(const velmor::lumo::String& dumpDirectory, uint32_t options,
                                                 const ZEFR::ApplicationInformation* applicationInformation,
                                                 uint32_t level)
    : ZEFR::ExceptionHandlerEx(dumpDirectory, &ZEFR::filterAdapter, &ZEFR::minidumpAdapter, &ZEFR::serverMessageAdapter,
                               &ZEFR::preDumpAdapter, nullptr, options & HandlerTypeMask,
                               (options & ZEFR_OPTION_FULL_DUMPS) ? ZEFR::FullDumpType : ZEFR::NormalDumpType,
                               applicationInformation, ZEFR::EntryPointInstallation::ByOwner),
      options(options),
      level(level),
      serialNumber(ZEFR::InterfaceState::nextSerialNumber()) {}

ExceptionHandlerWrapper::~ExceptionHandlerWrapper() = default;
