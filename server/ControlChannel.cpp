#include "server/ControlChannel.h"

#include <cstring>

#include "server/CommandRunner.h"
#include "server/PipeSecurity.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

// The command as the log shows it: its UTF-8 read as such (what is not
// UTF-8 becomes U+FFFD), its control characters and NULs as '?'.
std::string commandForLog(const std::string& command) {
    if (command.empty()) return std::string();
    const int size = static_cast<int>(command.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, command.data(), size, nullptr, 0);
    if (length <= 0) return std::string();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, command.data(), size, &wide[0], length);
    for (wchar_t& c : wide)
        if (c == L'\0') c = L'?';
    return logText(wide);
}

}  // namespace

std::wstring controlPipeName(const std::wstring& masterPipeName) { return masterPipeName + L"_Control"; }

ControlChannel::ControlChannel(ServerContext& context, OverlappedOperations& operations, CommandRunner& commands,
                               const PipeSecurity& security)
    : context_(context),
      operations_(operations),
      commands_(commands),
      security_(security),
      refusals_("control-refused", [&context](const std::string& line) { context.log.problem("%s", line.c_str()); }) {}

int ControlChannel::listenOn(const std::wstring& name) {
    const ListeningPipeShape shape = {"control", InstancesPerName, InstancesPerName,
                                      PipeUsers::ServerUserAndAdministrators, ControlPipeIo};
    pipes_.push_back(std::make_unique<ListeningPipe>(context_, operations_, security_, name, shape, policy()));
    const int started = pipes_.back()->start();
    if (started != ExitClean) return started;
    context_.log.event("control pipe=\"%s\"", logText(name).c_str());
    return ExitClean;
}

void ControlChannel::onIo(IoOperation& operation, DWORD error, DWORD bytes) {
    for (auto& pipe : pipes_)
        if (pipe->onIo(operation, error, bytes)) return;
}

void ControlChannel::onConnected(ListeningPipe& pipe, PipeInstance& instance) {
    pipe.read(instance, RequestBytes, StepMilliseconds);
}

void ControlChannel::onRead(ListeningPipe& pipe, PipeInstance& instance, const uint8_t* bytes, DWORD size,
                            DWORD error) {
    const DWORD peer = instance.clientProcessId();
    if (error != 0 && error != ERROR_MORE_DATA) {
        if (error == ERROR_OPERATION_ABORTED)
            refusals_.refused(peer, "no command within " + std::to_string(StepMilliseconds / 1000) + " s",
                              GetTickCount64());
        return;
    }
    if (!peerIsAllowed(peer)) {
        refusals_.refused(peer, "neither the server's user nor an administrator", GetTickCount64());
        answer(pipe, instance, ExitRefused, "refused: only the server's user and administrators may control it\n");
        return;
    }
    if (error == ERROR_MORE_DATA) {
        answer(pipe, instance, ExitUsage, "command longer than " + std::to_string(RequestBytes) + " bytes\n");
        return;
    }
    std::string line(reinterpret_cast<const char*>(bytes), size);
    context_.log.event("control pid=%lu command=\"%s\"", peer, commandForLog(line).c_str());
    for (char& c : line)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    // The answer comes now, or for a dump once it is written or has failed;
    // by then this caller may be gone, and a later one finds no answer of it.
    ListeningPipe* const answeredOn = &pipe;
    const PipeCallerId caller = instance.callerId();
    if (commands_.run(line, [this, answeredOn, caller](int exitCode, const std::string& text) {
            if (PipeInstance* waiting = answeredOn->waitingForOwner(caller))
                answer(*answeredOn, *waiting, exitCode, text);
        }))
        stopRequested_ = true;
    if (PipeInstance* waiting = pipe.waitingForOwner(caller)) pipe.hold(*waiting, CommandMilliseconds);
}

void ControlChannel::onHoldExpired(ListeningPipe& pipe, PipeInstance& instance) {
    answer(pipe, instance, ExitCommandFailed,
           "no answer within " + std::to_string(CommandMilliseconds / 1000) + " s; the command may still finish\n");
}

void ControlChannel::answer(ListeningPipe& pipe, PipeInstance& instance, int exitCode, const std::string& text) {
    const uint32_t code = static_cast<uint32_t>(exitCode);
    std::string message(sizeof(code), '\0');
    memcpy(&message[0], &code, sizeof(code));
    message += text;
    pipe.answer(instance, message.data(), message.size(), StepMilliseconds);
}

bool ControlChannel::peerIsAllowed(DWORD processId) {
    // Unknown callers and processes that cannot be opened are refused.
    if (processId == 0) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return false;
    return isSameUser(process.get()) || runsAsAdministrator(process.get());
}

void ControlChannel::checkDeadlines(ULONGLONG now) {
    for (auto& pipe : pipes_) pipe->checkDeadlines(now);
    refusals_.tick(now);
}

bool ControlChannel::answering() const {
    for (const auto& pipe : pipes_)
        if (pipe->hasCallers()) return true;
    return false;
}

bool ControlChannel::takeStopRequest() {
    // Reading clears the flag, so one stop command is reported once.
    const bool requested = stopRequested_;
    stopRequested_ = false;
    return requested;
}

void ControlChannel::stopListening() {
    for (auto& pipe : pipes_) pipe->stopListening();
}

void ControlChannel::cancelAll() {
    for (auto& pipe : pipes_) pipe->cancelAll();
}

}  // namespace ZEFR::server
