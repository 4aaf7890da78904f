// On-demand dumps: with the host's exception pointers, or with a context
// captured here.
#include "common/PipeProtocol.h"
#include "client/CrashServerClient.h"
#include "handler/AssertionText.h"
#include "handler/ExceptionHandler.h"
#include "handler/MadeUpException.h"

namespace ZEFR {

bool ExceptionHandler::dumpForException(EXCEPTION_POINTERS* exceptionPointers, void* context,
                                        const DumpRequestInformation* request) noexcept {
    DumpRequest dump;
    dump.origin = DumpOrigin::OnDemand;
    dump.requestingThreadId = GetCurrentThreadId();
    dump.exceptionPointers = exceptionPointers;
    dump.context = context;
    if (client()) {
        // The server reads the record and the context through the pointers:
        // without both it writes the dump without an exception, as the
        // in-process writer does.
        if (exceptionPointers && (!exceptionPointers->ExceptionRecord || !exceptionPointers->ContextRecord))
            dump.exceptionPointers = nullptr;
        dump.record = request;
        return writeDumpOnThisThread(dump);
    }
    // The handler thread's dumps carry no request record.
    bool result = writeDumpOnHandlerThread(dump);
    renewDumpId();
    return result;
}

bool ExceptionHandler::dumpOnDemand(const DumpRequestInformation& request, void* context) noexcept {
    EXCEPTION_RECORD record = {};
    CONTEXT cpu = {};
    EXCEPTION_POINTERS madeUp = {&record, &cpu};
    DumpRequest dump;
    dump.origin = DumpOrigin::OnDemand;
    dump.context = context;
    if (CaptureContextFunction capture = captureContextFunction()) {
        capture(&cpu);
        record.ExceptionCode = request.kind;
        record.NumberParameters = 1;
        record.ExceptionInformation[0] = request.code;
        dump.exceptionPointers = &madeUp;
    }
    if (CrashServerClient* current = client()) current->sendMessage(DumpRequestMessage, &request);

    if (request.kind != DumpKindCrash && request.kind != DumpKindAssertion) {
        AssertionInformation assertion = {};
        copyAssertionText(assertion.expression, L"Description unavailable");
        copyAssertionText(assertion.function, L"UNIDENTIFIED");
        copyAssertionText(assertion.file, L"UNIDENTIFIED");
        assertion.line = 0;
        assertion.type = request.code;
        dump.requestingThreadId = 0;
        dump.assertion = &assertion;
        dump.record = &request;
        return writeDumpOnThisThread(dump);
    }
    dump.requestingThreadId = GetCurrentThreadId();
    if (client()) return writeDumpOnThisThread(dump);
    bool result = writeDumpOnHandlerThread(dump);
    renewDumpId();
    return result;
}

}  // namespace ZEFR
