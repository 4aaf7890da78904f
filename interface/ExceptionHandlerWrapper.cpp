/*
 * Builds the handler core from the host's options word and the four adapters, then keeps the whole
 * word, the level and a fresh serial number for the exports.
 */
#include "interface/ExceptionHandlerWrapper.h"

#include "interface/Adapters.h"
#include "interface/InterfaceState.h"

namespace {
// Only the low three bits of the options reach the core as handler types: options 0x0D pass on 5.
constexpr uint32_t HandlerTypeMask = 7;
}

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
