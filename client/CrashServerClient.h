// The handler's link to the crash server of the error-reporting service.
//
// Only the operations the handler calls are declared here. Connecting to the
// master pipes and registering is not built yet: connectAndRegister never
// finds a server, so every handler writes its dumps in-process (the same as
// when no crash server runs).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "client/Records.h"
#include "velmor/lumo/String.h"

namespace ZEFR {

struct CrashServerClientSettings {
    const velmor::lumo::String* masterPipeName;
    const velmor::lumo::String* messagePipeName;
    uint32_t dumpType;
    UUID identifier;
    const velmor::lumo::String* dumpPath;
    ServerMessageCallback messageCallback;  // the server-message relay
    const ApplicationInformation* applicationInformation;  // or null
};

class CrashServerClient {
public:
    virtual ~CrashServerClient() = default;

    // A client registered with the server behind settings.masterPipeName, or
    // null when none registered it.
    static std::unique_ptr<CrashServerClient> connectAndRegister(const CrashServerClientSettings& settings)
    {
        (void)settings;
        return nullptr;
    }

    virtual uint32_t serverProcessId() const = 0;
    // Has the server write a dump; on success the two buffers hold the dump's
    // directory and id. Never throws, allocates nothing.
    virtual bool requestDump(EXCEPTION_POINTERS* exceptionPointers, const AssertionInformation* assertion,
                             wchar_t (&dumpDirectory)[260], wchar_t (&dumpId)[260],
                             const DumpRequestInformation* request) noexcept = 0;
    virtual uint32_t sendMessage(uint32_t type, const void* payload) noexcept = 0;
};

}  // namespace ZEFR
