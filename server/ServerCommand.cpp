/*
 * Turns one line of text into a ServerCommand by splitting it at white space and matching the
 * first word, case-sensitively, together with the number of words. Failures come back as kind
 * Invalid with a text for the user, never as an exception of its own. The kind is set last, after
 * the arguments have been parsed.
 */
#include "server/ServerCommand.h"

#include <sstream>
#include <vector>

namespace ZEFR::server {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A process id in decimal, not 0, that fits 32 bits.
bool parseProcessId(const std::string& text, uint32_t& processId) {
    // 4294967295 has ten digits, so longer text cannot fit; with at most ten digits the 64-bit sum
    // cannot overflow before the range check.
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > 0xffffffffu) return false;
    processId = static_cast<uint32_t>(value);
    return true;
}

ServerCommand invalid(const std::string& error) {
    ServerCommand command;
    command.kind = ServerCommand::Invalid;
    command.error = error;
    return command;
}

}  // namespace

ServerCommand parseServerCommand(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    ServerCommand command;
    // A blank line keeps the default kind, Empty, and is not an error.
    if (words.empty()) return command;
    if (words[0] == "list" && words.size() == 1) {
        command.kind = ServerCommand::List;
    } else if (words[0] == "quit" && words.size() == 1) {
        command.kind = ServerCommand::Quit;
    } else if ((words[0] == "stop" || words[0] == "quit") && words.size() == 1) {
        command.kind = ServerCommand::Quit;
    } else if (words[0] == "status" && words.size() == 1) {
        command.kind = ServerCommand::Status;
    } else if (words[0] == "dump") {
        if (words.size() != 2) return invalid("usage: dump PID");
        if (!parseProcessId(words[1], command.processId)) return invalid("not a process id: " + words[1]);
        command.kind = ServerCommand::Dump;
    } else if (words[0] == "send") {
        if (words.size() != 3) return invalid("usage: send PID HEX40");
        if (!parseProcessId(words[1], command.processId)) return invalid("not a process id: " + words[1]);
        const std::string& hex = words[2];
        if (hex.size() != 40) return invalid("the payload needs exactly 40 hexadecimal digits");
        for (size_t i = 0; i < 20; ++i) {
            int high = hexValue(hex[2 * i]), low = hexValue(hex[2 * i + 1]);
            if (high < 0 || low < 0) return invalid("the payload needs exactly 40 hexadecimal digits");
            // Two digits make one byte, the high one first: "7f" gives 7 * 16 + 15 = 127.
            command.payload[i] = static_cast<uint8_t>(high * 16 + low);
        }
        command.kind = ServerCommand::Send;
    } else {
        // Known words with extra arguments, such as "list 5", end here too.
        return invalid("unknown command: " + line + " (status, list, send PID HEX40, dump PID, stop)");
    }
    return command;
}

}  // namespace ZEFR::server
