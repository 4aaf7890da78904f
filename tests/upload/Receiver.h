// The stand-in crash-ingestion service that CTest starts on the host side
// (receiver.py): its address, scripted answers and what it received.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace uploadtest {

// The key in every test URL; it must never show up in a log or a state file.
extern const char kSecretKey[];

// A file part other than the dump's.
struct ReceivedFile {
    std::string field;
    std::string fileName;
    std::vector<uint8_t> bytes;
};

struct ReceivedDump {
    std::string fileName;
    std::vector<uint8_t> bytes;
    std::map<std::string, std::string> fields;
    // The same, in the order they came, names that came twice included.
    std::vector<std::pair<std::string, std::string>> fieldList;
    std::vector<ReceivedFile> files;
};

class Receiver {
public:
    // Reads the fixture's folder from ZEFR_RECEIVER_DIR; the test fails when
    // the fixture did not start.
    Receiver();

    int port() const { return port_; }
    // A fresh name that keeps one test's requests apart from the others'.
    static std::string newToken();
    // The URL under which the receiver answers with `script` (receiver.py);
    // `tail` is the service's own path (a Sentry minidump endpoint's by default).
    std::wstring url(const std::string& token, const std::string& script, int port = 0,
                     const std::string& tail = "api/1/minidump/") const;
    // A port that refuses connections for `seconds`, then serves like port().
    int startLate(double seconds) const;

    std::vector<ReceivedDump> accepted(const std::string& token) const;
    // One line per request: "<n> <status> <file name> <content type>".
    std::vector<std::string> requests(const std::string& token) const;
    int maxConcurrency(const std::string& token) const;
    // The value of `key=` in each request line, in order.
    std::vector<std::string> requestValues(const std::string& token, const std::string& key) const;

    // A folder that the tests write, and the same folder seen read-only;
    // false where the fixture could not make the read-only view (not root).
    bool readOnlyView(std::wstring& writable, std::wstring& readOnly) const;

    // A fresh folder of the fixture's (seen through Z:), where the host's own
    // shell can make links (runOnHost); empty when it cannot be made.
    std::wstring newHostFolder() const;
    // Runs a command of the host's shell and waits (bounded) until it is
    // done. Links can only be made there: Wine makes none. Wine gives no
    // handle to wait on for a Unix program, so the command leaves a marker
    // in the fixture's folder when it succeeded.
    bool runOnHost(const std::string& command) const;

private:
    std::wstring folder(const std::string& token) const;

    std::wstring root_;  // the fixture's folder as Windows sees it
    int port_ = 0;
};

// A Z: path as the host names it.
std::string hostPath(const std::wstring& path);

}  // namespace uploadtest
