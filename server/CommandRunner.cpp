#include "server/CommandRunner.h"

#include <cstdarg>
#include <cstdio>

#include "server/ClientTable.h"
#include "server/ServerCommand.h"
#include "server/ServerOptions.h"

namespace ZEFR::server {

namespace {

// printf into the end of a text.
void appendFormat(std::string& text, const char* format, ...) {
    va_list arguments, measuring;
    va_start(arguments, format);
    // The measuring pass uses up its argument list, so it gets a copy and the original stays fresh
    // for the real pass.
    va_copy(measuring, arguments);
    const int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    // A format error (negative) or an empty result leaves the text as it was.
    if (length > 0) {
        const size_t at = text.size();
        // One byte more than the text needs, because vsnprintf also writes a terminating null.
        // Appending "xyz" to "ab" grows the string to 6, writes 4 bytes from index 2, and the last
        // resize cuts it to 5.
        text.resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(&text[at], static_cast<size_t>(length) + 1, format, arguments);
        text.resize(at + static_cast<size_t>(length));
    }
    va_end(arguments);
}

}  // namespace

bool CommandRunner::run(const std::string& line, const CommandReply& reply) {
    ServerCommand command = parseServerCommand(line);
    switch (command.kind) {
    case ServerCommand::Empty:
        reply(ExitUsage, "no command given (status, list, send PID HEX40, dump PID, stop)\n");
        return false;
    case ServerCommand::Status: reply(ExitClean, status()); return false;
    case ServerCommand::List: reply(ExitClean, listClients()); return false;
    case ServerCommand::Quit: {
        std::string text;
        appendFormat(text, "stopping pid=%lu dumps-in-progress=%zu\n", GetCurrentProcessId(),
                     scheduler_.jobsInProgress());
        reply(ExitClean, text);
        return true;
    }
    case ServerCommand::Invalid: reply(ExitUsage, command.error + "\n"); return false;
    case ServerCommand::Send: {
        size_t queued = 0;
        clients_.forEachActive([&](ClientConnection& client) {
            if (client.processId() == command.processId && client.queueServerMessage(command.payload)) ++queued;
        });
        std::string text;
        appendFormat(text,
                     queued != 0 ? "sending to %lu\n" : "no registered client with process id %lu and a message pipe\n",
                     static_cast<unsigned long>(command.processId));
        reply(queued != 0 ? ExitClean : ExitCommandFailed, text);
        return false;
    }
    case ServerCommand::Dump: {
        ClientConnection* target = nullptr;
        clients_.forEachActive([&](ClientConnection& client) {
            if (target == nullptr && client.processId() == command.processId) target = &client;
        });
        if (target == nullptr) {
            reply(ExitCommandFailed,
                  "no registered client with process id " + std::to_string(command.processId) + "\n");
        } else if (context_.ending) {
            reply(ExitCommandFailed, "the server is ending\n");
        } else {
            context_.log.event("dump-from-outside-requested pid=%lu", static_cast<unsigned long>(command.processId));
            scheduler_.takeFromOutside(*target, reply);
        }
        return false;
    }
    }
    return false;
}

std::string CommandRunner::status() {
    size_t clients = 0;
    clients_.forEachActive([&](ClientConnection&) { ++clients; });
    std::string pipes;
    // The first name gets an opening quote and later ones a comma as well, so two names come out
    // as "a","b" and no names as an empty text.
    for (const std::wstring& name : context_.pipeNames) pipes += (pipes.empty() ? "\"" : ",\"") + logText(name) + "\"";
    std::string text;
    // Arguments pass through "...", where nothing converts them to the format's types; the casts
    // have to match the specifiers one for one.
    appendFormat(text,
                 "pid=%lu level=%ld clients=%zu dumps-in-progress=%zu dumps-waiting=%zu writers=%zu writer-limit=%lu "
                 "dumps-written=%llu dumps-failed=%llu uploads=%s uploads-handed=%llu uploads-queued=%zu ending=%s\n"
                 "pipes=%s\n",
                 GetCurrentProcessId(), static_cast<long>(context_.options.level), clients, scheduler_.jobsInProgress(),
                 scheduler_.jobsWaiting(), scheduler_.writersRunning(),
                 static_cast<unsigned long>(scheduler_.writerCount().limit()),
                 static_cast<unsigned long long>(scheduler_.dumpsWritten()),
                 static_cast<unsigned long long>(scheduler_.dumpsFailed()), scheduler_.hasUploader() ? "on" : "off",
                 static_cast<unsigned long long>(scheduler_.uploadsHanded()), scheduler_.uploadsQueued(),
                 context_.ending ? "yes" : "no", pipes.c_str());
    return text;
}

std::string CommandRunner::listClients() {
    size_t count = 0;
    std::string text;
    clients_.forEachActive([&](ClientConnection& client) {
        ++count;
        const ClientRegistration& r = client.registration;
        // The full information is optional; without it the name comes from the short form.
        const wchar_t* application = r.information ? r.information->text32 : r.shortInformation.text32;
        appendFormat(text,
                     "pid=%lu level=%ld application=\"%s\" dumps=%u dump-directory=\"%s\" last-request=", r.processId,
                     static_cast<long>(r.requestLevel), logText(application, 260).c_str(), client.dumpsWritten,
                     logText(r.dumpDirectory).c_str());
        // Finishes the row begun above, which ends in "last-request=" without a line break; both
        // branches must add one.
        if (r.hasLastRequest)
            appendFormat(text, "kind:%lu,code:0x%08lx\n", static_cast<unsigned long>(r.lastRequest.kind),
                         static_cast<unsigned long>(r.lastRequest.code));
        else
            text += "none\n";
    });
    // Written even for an empty table, so the answer is then "0 registered" rather than nothing.
    appendFormat(text, "%zu registered\n", count);
    return text;
}

}  // namespace ZEFR::server
