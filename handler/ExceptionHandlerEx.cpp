/*
 * Creates one identifier for the handler, derives its dump directory and message pipe name from
 * it, and hands these with the caller's callbacks and options to the base class in a single
 * Settings object.
 */
#include "handler/ExceptionHandlerEx.h"

#include "handler/EntryPoints.h"
#include "handler/Identifier.h"

namespace ZEFR {

using velmor::lumo::String;

ExceptionHandlerEx::ExceptionHandlerEx(const String& dumpDirectory, FilterCallback filterCallback,
                                       MinidumpCallback minidumpCallback, ServerMessageCallback serverMessageCallback,
                                       PreDumpCallback preDumpCallback, void* callbackContext, uint32_t handlerTypes,
                                       uint32_t dumpType, const ApplicationInformation* applicationInformation,
                                       EntryPointInstallation installation) {
    UUID identifier = createIdentifier();
    String text = identifierText(identifier);
    String pipeName = messagePipeName(text);
    handlerDumpDirectory_ = dumpDirectory + L"\\" + text;
    String masterPipeNames[2] = {sessionMasterPipeName(), String(GlobalMasterPipeName)};

    Settings settings = {};
    settings.dumpPath = &handlerDumpDirectory_;
    settings.identifier = identifier;
    settings.filterCallback = filterCallback;
    settings.minidumpCallback = minidumpCallback;
    settings.preDumpCallback = preDumpCallback;
    settings.callbackContext = callbackContext;
    settings.handlerTypes = handlerTypes;
    settings.dumpType = dumpType;
    settings.masterPipeNames = masterPipeNames;
    settings.masterPipeCount = 2;
    settings.messagePipeName = &pipeName;
    settings.serverMessageCallback = serverMessageCallback;
    settings.serverMessageRelay = &serverMessageRelay;
    settings.applicationInformation = applicationInformation;
    settings.installation = installation;
    // Called from the body because settings points to handlerDumpDirectory_, which must be filled
    // in first. pipeName and masterPipeNames are locals, so the pointers to them are valid only
    // until this constructor returns.
    initialize(settings);
}

ExceptionHandlerEx::~ExceptionHandlerEx() = default;

}  // namespace ZEFR
