/*
 * Works with the test receiver mostly through a folder both sides can see, not over the network.
 * The constructor finds that folder and the port, and url() builds the addresses uploads go to.
 * The token put into a URL later picks the folder whose files accepted(), requests() and
 * maxConcurrency() parse. Nothing read there is cached, so a call shows the files as they stand at
 * that moment and belongs after the upload it checks. startLate() is the one HTTP request made
 * here, and runOnHost() reports back through a marker file.
 */
#include "Receiver.h"

#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/TemporaryDirectory.h"
#include "upload/TextFile.h"
#include "upload/Utf8.h"
#include "upload/WinHttpHandle.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace uploadtest {

const char kSecretKey[] = "5ec4e7c0ffee5ec4e7c0ffee5ec4e7c0";

namespace {

// A read that yields nothing becomes an empty text, which the callers turn into no lines or the
// number 0.
std::string readText(const std::wstring& path) { return ZEFR::readSmallFile(path, 64 * 1024 * 1024).value_or(""); }

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result = ZEFR::splitLines(text);
    result.erase(std::remove(result.begin(), result.end(), std::string()), result.end());
    return result;
}

}  // namespace

// GoogleTest's fatal assertions cannot be used in a constructor, so a failure is recorded and the
// object left with port_ at 0. A port file without a number also gives 0 and fails the last check.
Receiver::Receiver() {
    const char* dir = std::getenv("ZEFR_RECEIVER_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "ZEFR_RECEIVER_DIR is not set: the receiver fixture did not run";
        return;
    }
    // The host's folder as the Z: drive shows it.
    root_ = L"Z:" + ZEFR::fromUtf8(dir);
    // A folder /tmp/r has become Z:/tmp/r and now turns into Z:\tmp\r; hostPath() goes the other
    // way.
    std::replace(root_.begin(), root_.end(), L'/', L'\\');
    if (!exists(root_ + L"\\port")) {
        ADD_FAILURE() << "the receiver has not written its port";
        return;
    }
    port_ = std::atoi(readText(root_ + L"\\port").c_str());
    EXPECT_GT(port_, 0);
}

std::string Receiver::newToken() { return ZEFR::randomHexText(); }

// Port 0 stands for the receiver's own port; a test passes the one from startLate() to reach the
// late listener. Token ab and script 200 give the path /t/ab/200/api/1/minidump/.
std::wstring Receiver::url(const std::string& token, const std::string& script, int port,
                           const std::string& tail) const {
    return ZEFR::fromUtf8("http://127.0.0.1:" + std::to_string(port != 0 ? port : port_) + "/t/" + token + "/" +
                          script + "/" + tail + "?sentry_key=" + kSecretKey);
}

int Receiver::startLate(double seconds) const {
    using ZEFR::UniqueWinHttpHandle;
    UniqueWinHttpHandle session(
        WinHttpOpen(L"upload-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    WinHttpSetTimeouts(session.get(), 5000, 5000, 5000, 5000);
    UniqueWinHttpHandle connection(WinHttpConnect(session.get(), L"127.0.0.1", static_cast<INTERNET_PORT>(port_), 0));
    const std::wstring path = L"/control/late/" + std::to_wstring(seconds);
    UniqueWinHttpHandle request(WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    // A failed open or connect ends here too, as an empty request handle.
    if (!request || !WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        ADD_FAILURE() << "the receiver did not answer a control request: " << GetLastError();
        return 0;
    }
    // Zero-filled and read to one byte less than its size, so the text ends in a NUL for atoi
    // whatever arrives.
    char body[32] = {};
    DWORD got = 0;
    WinHttpReadData(request.get(), body, sizeof(body) - 1, &got);
    return std::atoi(body);
}

std::wstring Receiver::folder(const std::string& token) const {
    return root_ + L"\\received\\" + ZEFR::fromUtf8(token);
}

// Takes one dump from each .fields file, in the order the search returns them, which is not
// sorted. For 1-a.dmp.fields, dropping the 7 characters of ".fields" gives 1-a.dmp, the file with
// the bytes, and the text after the first hyphen gives the name a.dmp. A missing folder gives an
// empty list.
std::vector<ReceivedDump> Receiver::accepted(const std::string& token) const {
    std::vector<ReceivedDump> result;
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileW((folder(token) + L"\\*.fields").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return result;
    do {
        const std::wstring fieldsName = found.cFileName;
        const std::wstring dumpName = fieldsName.substr(0, fieldsName.size() - 7);
        ReceivedDump dump;
        const std::string name = ZEFR::toUtf8(dumpName);
        dump.fileName = name.substr(name.find('-') + 1);
        dump.bytes = zefr_test::readFileBytes(folder(token) + L"\\" + dumpName);
        for (const std::string& line : lines(readText(folder(token) + L"\\" + fieldsName))) {
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            // Split at the first '=', so a value may hold more of them. A repeated name overwrites
            // here, while fieldList keeps both.
            dump.fields[line.substr(0, equals)] = line.substr(equals + 1);
            dump.fieldList.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
        const std::wstring stem = folder(token) + L"\\" + dumpName;
        size_t index = 0;
        for (const std::string& line : lines(readText(stem + L".files"))) {
            const size_t first = line.find(' ');
            const size_t second = line.find(' ', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            // The index moves on only for a well-formed line, so the .file-N files are matched to
            // those lines by order.
            dump.files.push_back(ReceivedFile{line.substr(0, first), line.substr(first + 1, second - first - 1),
                                              zefr_test::readFileBytes(stem + L".file-" + std::to_wstring(index++))});
        }
        result.push_back(dump);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return result;
}

std::vector<std::string> Receiver::requests(const std::string& token) const {
    const std::wstring path = folder(token) + L"\\requests.log";
    return exists(path) ? lines(readText(path)) : std::vector<std::string>();
}

// The leading space keeps a key from matching the end of a longer one. The start skips that space,
// the key and '='; for a last value find() gives npos and substr() stops at the line's end. Lines
// without the key add nothing, so the result can be shorter than requests().
std::vector<std::string> Receiver::requestValues(const std::string& token, const std::string& key) const {
    std::vector<std::string> values;
    for (const std::string& line : requests(token)) {
        const size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) continue;
        const size_t start = at + key.size() + 2;
        values.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return values;
}

bool Receiver::readOnlyView(std::wstring& writable, std::wstring& readOnly) const {
    writable = root_ + L"\\writable";
    readOnly = root_ + L"\\readonly";
    return exists(readOnly);
}

std::wstring Receiver::newHostFolder() const {
    CreateDirectoryW((root_ + L"\\users").c_str(), nullptr);
    const std::wstring folder = root_ + L"\\users\\" + ZEFR::fromUtf8(newToken());
    return CreateDirectoryW(folder.c_str(), nullptr) ? folder : std::wstring();
}

// Drops the two characters of the drive: Z:\tmp\a becomes /tmp/a. A path shorter than two
// characters makes substr() throw.
std::string hostPath(const std::wstring& path) {
    std::string host = ZEFR::toUtf8(path.substr(2));
    std::replace(host.begin(), host.end(), '\\', '/');
    return host;
}

// The marker goes into the users folder, which must exist already; newHostFolder() makes it. The
// command stands inside double quotes and so must hold none. A command that fails leaves no
// marker, so false comes only after the full 30 s.
bool Receiver::runOnHost(const std::string& command) const {
    const std::wstring marker = root_ + L"\\users\\done-" + ZEFR::fromUtf8(newToken());
    std::wstring line = L"Z:\\bin\\sh -c \"" + ZEFR::fromUtf8(command + " && touch '" + hostPath(marker) + "'") + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // CreateProcessW may write into its command line, so it gets the string's own buffer.
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return false;
    velmor::lumo::osdep::UniqueHandle process(started.hProcess), thread(started.hThread);
    bool done = false;
    for (const ULONGLONG end = GetTickCount64() + 30000; !done && GetTickCount64() < end; Sleep(20))
        done = exists(marker);
    DeleteFileW(marker.c_str());
    return done;
}

int Receiver::maxConcurrency(const std::string& token) const {
    const std::wstring path = folder(token) + L"\\max-concurrency";
    return exists(path) ? std::atoi(readText(path).c_str()) : 0;
}

}  // namespace uploadtest
