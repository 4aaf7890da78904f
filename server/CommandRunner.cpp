#include "server/CommandRunner.h"

#include <cstdarg>
#include <cstdio>

#include "server/ClientTable.h"
#include "server/ServerCommand.h"

namespace ZEFR::server {

namespace {

// printf into the end of a text.
void appendFormat(std::string& text, const char* format, ...) {
    va_list arguments, measuring;
    va_start(arguments, format);
    va_copy(measuring, arguments);
    const int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length > 0) {
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(&text[at], static_cast<size_t>(length) + 1, format, arguments);
        text.resize(at + static_cast<size_t>(length));
    }
    va_end(arguments);
}

}  // namespace

CommandOutcome CommandRunner::run(const std::string& line) {
    CommandOutcome outcome;
    ServerCommand command = parseServerCommand(line);
    switch (command.kind) {
    case ServerCommand::Empty: break;
    case ServerCommand::List: outcome.answer = listClients(); break;
    case ServerCommand::Quit: outcome.quit = true; break;
    case ServerCommand::Invalid: outcome.answer = command.error + "\n"; break;
    case ServerCommand::Send: {
        size_t queued = 0;
        clients_.forEachActive([&](ClientConnection& client) {
            if (client.processId() == command.processId && client.queueServerMessage(command.payload)) ++queued;
        });
        appendFormat(outcome.answer,
                     queued != 0 ? "sending to %lu\n" : "no registered client with process id %lu and a message pipe\n",
                     static_cast<unsigned long>(command.processId));
        break;
    }
    }
    return outcome;
}

std::string CommandRunner::listClients() {
    size_t count = 0;
    std::string text;
    clients_.forEachActive([&](ClientConnection& client) {
        ++count;
        const ClientRegistration& r = client.registration;
        const wchar_t* application = r.information ? r.information->text32 : r.shortInformation.text32;
        appendFormat(text,
                     "pid=%lu level=%ld application=\"%s\" dumps=%u dump-directory=\"%s\" last-request=", r.processId,
                     static_cast<long>(r.requestLevel), logText(application, 260).c_str(), client.dumpsWritten,
                     logText(r.dumpDirectory).c_str());
        if (r.hasLastRequest)
            appendFormat(text, "kind:%lu,code:0x%08lx\n", static_cast<unsigned long>(r.lastRequest.kind),
                         static_cast<unsigned long>(r.lastRequest.code));
        else
            text += "none\n";
    });
    appendFormat(text, "%zu registered\n", count);
    return text;
}

}  // namespace ZEFR::server
