#include "server/ListeningPipe.h"

#include <cstdio>
#include <cstring>

#include "server/PipeSecurity.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

namespace {

constexpr DWORD PipeBufferSize = 65536;
// What one read takes of what a caller sends after its answer.
constexpr size_t ClosingReadBytes = 4096;

}  // namespace

ListeningPipe::ListeningPipe(ServerContext& context, OverlappedOperations& operations, const PipeSecurity& security,
                             const std::wstring& name, const ListeningPipeShape& shape, ListeningPipePolicy& policy)
    : context_(context), operations_(operations), security_(security), name_(name), shape_(shape), policy_(policy) {}

std::wstring ListeningPipe::serverObjectName(const std::wstring& pipeName) {
    std::wstring own = pipeName;
    const std::wstring prefix = L"\\\\.\\pipe\\";
    if (own.compare(0, prefix.size(), prefix) == 0) own.erase(0, prefix.size());
    for (wchar_t& c : own)
        if (c == L'\\') c = L'-';
    return L"Global\\zefr-crash-server-" + own;
}

std::string ListeningPipe::ownedElsewhere() {
    char text[200];
    // A second server of this kind: the first holds the object.
    UniqueHandle object(CreateMutexW(nullptr, FALSE, serverObjectName(name_).c_str()));
    const DWORD objectError = GetLastError();
    if (!object || objectError == ERROR_ALREADY_EXISTS) {
        snprintf(text, sizeof(text), "its server object exists error=%lu", objectError);
        return text;
    }
    // Any other process that made the name: it answers, or all its
    // instances are busy. Opened anonymously, so that it learns nothing of
    // this process's user.
    UniqueHandle probe(CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    const DWORD probeError = probe ? 0 : GetLastError();
    if (probe || probeError != ERROR_FILE_NOT_FOUND) {
        snprintf(text, sizeof(text), "a process answers on it error=%lu", probeError);
        return text;
    }
    serverObject_ = std::move(object);
    return std::string();
}

int ListeningPipe::start() {
    const std::string owner = ownedElsewhere();
    if (!owner.empty()) {
        context_.log.problem("refused-start reason=another process already owns %s (%s)", logText(name_).c_str(),
                             owner.c_str());
        return ExitPipeOwned;
    }
    for (DWORD made = 0; made < shape_.initialInstances; ++made) {
        const bool first = made == 0;
        if (DWORD error = addInstance(first)) {
            if (first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)) {
                context_.log.problem("refused-start reason=another process already owns %s error=%lu",
                                     logText(name_).c_str(), error);
                return ExitPipeOwned;
            }
            context_.log.problem("start-failed reason=cannot create %s error=%lu", logText(name_).c_str(), error);
            return ExitStartFailed;
        }
    }
    return ExitClean;
}

DWORD ListeningPipe::addInstance(bool first) {
    SECURITY_ATTRIBUTES attributes =
        shape_.users == PipeUsers::ServerUserAndAdministrators ? security_.controlAttributes() : security_.attributes();
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    UniqueHandle pipe(CreateNamedPipeW(
        name_.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        shape_.maximumInstances, PipeBufferSize, PipeBufferSize, 0, &attributes));
    if (!pipe) return GetLastError();
    auto instance = std::make_unique<PipeInstance>();
    instance->id_ = nextInstanceId_++;
    instance->pipe_ = std::move(pipe);
    instances_.push_back(std::move(instance));
    listen(*instances_.back());
    return 0;
}

void ListeningPipe::listen(PipeInstance& instance) {
    instance.state_ = State::Listening;
    instance.deadline_ = 0;
    instance.clientProcessId_ = 0;
    instance.ownerValue = 0;
    IoOperation* operation = operations_.begin(shape_.kinds.connect, instance.id_, instance.pipe_.get(), 0);
    if (operation == nullptr) {
        context_.log.problem("%s-failed pipe=%s reason=no resources for a connection", shape_.label,
                             logText(name_).c_str());
        close(instance);
        return;
    }
    instance.operation_ = operation->id;
    OverlappedOperations::issueConnect(*operation);
}

size_t ListeningPipe::instanceCount() const {
    size_t count = 0;
    for (const auto& instance : instances_)
        if (instance->state_ != State::Closed) ++count;
    return count;
}

size_t ListeningPipe::listeningCount() const {
    size_t count = 0;
    for (const auto& instance : instances_)
        if (instance->state_ == State::Listening && instance->operation_ != 0 && !instance->cancelling_) ++count;
    return count;
}

bool ListeningPipe::hasCallers() const {
    for (const auto& instance : instances_)
        if (instance->state_ != State::Listening && instance->state_ != State::Closed) return true;
    return false;
}

void ListeningPipe::growIfNeeded() {
    if (!accepting_) return;
    const size_t all = instanceCount(), listening = listeningCount();
    if (listening * 4 >= all || all >= shape_.maximumInstances) return;
    size_t added = 0;
    for (; added < all && all + added < shape_.maximumInstances; ++added) {
        if (DWORD error = addInstance(false)) {
            context_.log.problem("%s-grow-failed pipe=%s instances=%zu error=%lu", shape_.label, logText(name_).c_str(),
                                 all + added, error);
            return;
        }
    }
    if (all + added >= shape_.maximumInstances)
        context_.log.problem("%s-busy pipe=%s instances=%zu reason=the instance limit is reached", shape_.label,
                             logText(name_).c_str(), all + added);
}

PipeInstance* ListeningPipe::findByOperation(uint64_t owner, uint64_t operation) {
    for (auto& instance : instances_)
        if (instance->id_ == owner && instance->operation_ == operation && instance->state_ != State::Closed)
            return instance.get();
    return nullptr;
}

PipeInstance* ListeningPipe::waitingForOwner(PipeCallerId id) {
    for (auto& instance : instances_)
        if (instance->id_ == id.instance && instance->caller_ == id.caller && instance->connected_ &&
            (instance->state_ == State::Deciding || instance->state_ == State::Holding))
            return instance.get();
    return nullptr;
}

bool ListeningPipe::onIo(IoOperation& operation, DWORD error, DWORD bytes) {
    PipeInstance* found = findByOperation(operation.owner, operation.id);
    if (found == nullptr) return false;
    PipeInstance& instance = *found;
    instance.operation_ = 0;
    instance.cancelling_ = false;
    if (cancelled_) {
        endCaller(instance);
        return true;
    }
    switch (instance.state_) {
    case State::Listening: onConnected(instance, error); break;
    case State::Reading:
        decide(instance, [&] { policy_.onRead(*this, instance, operation.buffer.data(), bytes, error); });
        break;
    case State::Writing: decide(instance, [&] { policy_.onWritten(*this, instance, error); }); break;
    case State::Answering:
        if (error != 0 ||
            !begin(instance, State::Closing, shape_.kinds.read, ClosingReadBytes, nullptr, instance.closingBound_))
            endCaller(instance);
        break;
    case State::Closing: {
        // More from the caller: its close is still awaited, by the same deadline.
        const ULONGLONG now = GetTickCount64(), deadline = instance.deadline_;
        if ((error == 0 || error == ERROR_MORE_DATA) && now < deadline &&
            begin(instance, State::Closing, shape_.kinds.read, ClosingReadBytes, nullptr,
                  static_cast<DWORD>(deadline - now))) {
            instance.deadline_ = deadline;
            break;
        }
        endCaller(instance);
        break;
    }
    default: endCaller(instance); break;
    }
    return true;
}

void ListeningPipe::onConnected(PipeInstance& instance, DWORD error) {
    if (error != 0 || !accepting_) {
        endCaller(instance);
        return;
    }
    instance.connected_ = true;
    instance.caller_ = nextCaller_++;
    ULONG clientProcess = 0;
    GetNamedPipeClientProcessId(instance.pipe_.get(), &clientProcess);
    instance.clientProcessId_ = clientProcess;
    growIfNeeded();
    decide(instance, [&] { policy_.onConnected(*this, instance); });
}

template <class Callback>
void ListeningPipe::decide(PipeInstance& instance, Callback&& callback) {
    const PipeCallerId id = instance.callerId();
    instance.state_ = State::Deciding;
    instance.deadline_ = 0;
    callback();
    // Instances are only marked closed during callbacks, never dropped, so
    // the lookup is safe; it finds the caller only if nothing began.
    PipeInstance* left = waitingForOwner(id);
    if (left != nullptr && left->state_ == State::Deciding) endCaller(*left);
}

bool ListeningPipe::begin(PipeInstance& instance, State state, IoKind kind, size_t size, const void* bytes,
                          DWORD bound) {
    // One step at a time, and only for a caller that waits for one.
    const bool waiting =
        instance.state_ == State::Deciding || instance.state_ == State::Holding ||
        ((instance.state_ == State::Answering || instance.state_ == State::Closing) && state == State::Closing);
    if (!instance.connected_ || instance.operation_ != 0 || !waiting) return false;
    IoOperation* operation = operations_.begin(kind, instance.id_, instance.pipe_.get(), size);
    if (operation == nullptr) {
        endCaller(instance);
        return false;
    }
    if (bytes != nullptr && size != 0) memcpy(operation->buffer.data(), bytes, size);
    instance.state_ = state;
    instance.operation_ = operation->id;
    instance.deadline_ = GetTickCount64() + bound;
    if (kind == shape_.kinds.write)
        OverlappedOperations::issueWrite(*operation);
    else
        OverlappedOperations::issueRead(*operation);
    return true;
}

bool ListeningPipe::read(PipeInstance& instance, size_t maximumBytes, DWORD bound) {
    return begin(instance, State::Reading, shape_.kinds.read, maximumBytes, nullptr, bound);
}

bool ListeningPipe::write(PipeInstance& instance, const void* bytes, size_t size, DWORD bound) {
    return begin(instance, State::Writing, shape_.kinds.write, size, bytes, bound);
}

bool ListeningPipe::answer(PipeInstance& instance, const void* bytes, size_t size, DWORD bound) {
    if (!begin(instance, State::Answering, shape_.kinds.write, size, bytes, bound)) return false;
    instance.closingBound_ = bound;
    return true;
}

void ListeningPipe::hold(PipeInstance& instance, DWORD bound) {
    if (!instance.connected_ || instance.state_ != State::Deciding) return;
    instance.state_ = State::Holding;
    instance.deadline_ = GetTickCount64() + bound;
}

void ListeningPipe::letGo(PipeInstance& instance) {
    if (instance.connected_) endCaller(instance);
}

void ListeningPipe::endCaller(PipeInstance& instance) {
    if (instance.state_ == State::Closed) return;
    if (instance.operation_ != 0) {
        // Its completion comes back here once the cancellation is done.
        if (IoOperation* operation = operations_.find(instance.operation_))
            CancelIoEx(instance.pipe_.get(), &operation->overlapped);
        instance.cancelling_ = true;
        instance.state_ = State::Ending;
        instance.deadline_ = GetTickCount64() + CancelMilliseconds;
        return;
    }
    if (instance.connected_) {
        instance.connected_ = false;
        policy_.onCallerEnded(*this, instance);
    }
    DisconnectNamedPipe(instance.pipe_.get());
    if (!accepting_) {
        close(instance);
        return;
    }
    // Enough others listen: this one goes, so the name shrinks after a burst.
    if (instanceCount() > shape_.initialInstances && listeningCount() >= shape_.initialInstances) {
        close(instance);
        return;
    }
    listen(instance);
}

void ListeningPipe::close(PipeInstance& instance) {
    if (instance.connected_) {
        instance.connected_ = false;
        policy_.onCallerEnded(*this, instance);
    }
    instance.pipe_.reset();
    instance.state_ = State::Closed;
    instance.operation_ = 0;
    instance.deadline_ = 0;
}

void ListeningPipe::checkDeadlines(ULONGLONG now) {
    for (size_t i = 0; i < instances_.size(); ++i) {
        PipeInstance& instance = *instances_[i];
        if (instance.state_ == State::Closed || instance.deadline_ == 0 || now <= instance.deadline_) continue;
        if (instance.operation_ != 0 && !instance.cancelling_) {
            if (IoOperation* operation = operations_.find(instance.operation_))
                CancelIoEx(instance.pipe_.get(), &operation->overlapped);
            instance.cancelling_ = true;
            instance.deadline_ = now + CancelMilliseconds;
        } else if (instance.operation_ != 0) {
            // The cancellation never completed: the instance goes without it
            // (closing the handle ends what is left of the operation).
            context_.log.problem("%s-failed pipe=%s reason=a cancelled operation did not end", shape_.label,
                                 logText(name_).c_str());
            close(instance);
        } else if (instance.state_ == State::Holding) {
            decide(instance, [&] { policy_.onHoldExpired(*this, instance); });
        } else {
            endCaller(instance);
        }
    }
    sweep();
}

void ListeningPipe::stopListening() {
    accepting_ = false;
    for (auto& instance : instances_) {
        if (instance->state_ != State::Listening || instance->operation_ == 0 || instance->cancelling_) continue;
        if (IoOperation* operation = operations_.find(instance->operation_))
            CancelIoEx(instance->pipe_.get(), &operation->overlapped);
        instance->cancelling_ = true;
    }
}

void ListeningPipe::cancelAll() {
    accepting_ = false;
    cancelled_ = true;
    for (size_t i = 0; i < instances_.size(); ++i) {
        PipeInstance& instance = *instances_[i];
        if (instance.state_ == State::Closed) continue;
        if (instance.operation_ != 0) {
            CancelIoEx(instance.pipe_.get(), nullptr);
            instance.cancelling_ = true;
        } else {
            endCaller(instance);
        }
    }
}

void ListeningPipe::sweep() {
    for (auto it = instances_.begin(); it != instances_.end();) {
        if ((*it)->state_ == State::Closed)
            it = instances_.erase(it);
        else
            ++it;
    }
}

}  // namespace ZEFR::server
