// The handler as the interface layer creates it: the core plus the
// handler's own identifier-named dump directory.
#pragma once

#include "handler/ExceptionHandler.h"

namespace ZEFR {

class ExceptionHandlerEx : public ExceptionHandler {
public:
    // dumpDirectory: the host's directory without a trailing backslash.
    ExceptionHandlerEx(const velmor::lumo::String& dumpDirectory, FilterCallback filterCallback,
                       MinidumpCallback minidumpCallback, ServerMessageCallback serverMessageCallback,
                       PreDumpCallback preDumpCallback, void* callbackContext, uint32_t handlerTypes, uint32_t dumpType,
                       const ApplicationInformation* applicationInformation,
                       EntryPointInstallation installation = EntryPointInstallation::AtConstruction);
    ~ExceptionHandlerEx() override;

    // The host's dump directory, a backslash and the identifier text.
    const velmor::lumo::String& handlerDumpDirectory() const noexcept { return handlerDumpDirectory_; }

private:
    velmor::lumo::String handlerDumpDirectory_;
};

}  // namespace ZEFR
