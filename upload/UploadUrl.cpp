/*
 * Splits an upload URL into scheme, host, port and path, and hides the secrets in it.
 * UploadUrl::parse checks the text piece by piece and fills the object only through its own tests,
 * so a parsed URL has a plain host, a non-zero port and a path that begins with '/'. masked()
 * rebuilds the URL with its keys starred out, while maskSecrets() looks for the same keys,
 * collected by secrets(), in a foreign text. Both judge path segments by looksLikeToken, so a
 * change there alters what either one hides.
 */
#include "upload/UploadUrl.h"

#include <algorithm>
#include <cwctype>

#include "upload/TextFile.h"
#include "upload/Utf8.h"

namespace ZEFR {
namespace {

const wchar_t kMask[] = L"****";

bool startsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    for (size_t i = 0; prefix[i] != L'\0'; ++i) {
        if (i >= text.size() || std::towlower(text[i]) != prefix[i]) return false;
    }
    return true;
}

bool isAsciiAlnum(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// Checks length and characters, not the whole grammar of a name or address. In brackets hex
// digits, ':' and '.' pass, and "[::]" with its 4 characters is the shortest accepted. The
// brackets stay part of the host.
bool validHostName(const std::wstring& host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.front() == L'[') {
        if (host.back() != L']' || host.size() < 4) return false;
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            const wchar_t c = host[i];
            if (!(std::iswxdigit(c) && c < 0x80) && c != L':' && c != L'.') return false;
        }
        return true;
    }
    for (wchar_t c : host) {
        if (!isAsciiAlnum(c) && c != L'.' && c != L'-') return false;
    }
    return true;
}

// Printable ASCII other than space: anything else must arrive percent-encoded.
bool validPathCharacters(const std::wstring& path) {
    for (wchar_t c : path) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// A run of letters, digits, '-' and '_' that is long, or that mixes letters
// and digits, reads as a token (some services put their key into the path);
// words ("api", "minidump") and plain numbers (a project id) do not.
bool looksLikeToken(const std::wstring& segment) {
    if (segment.empty()) return false;
    bool letter = false, digit = false;
    for (wchar_t c : segment) {
        if (!isAsciiAlnum(c) && c != L'-' && c != L'_') return false;
        // '_' lies above '9' and so counts as a letter, while '-' does not: "12_34" reads as a
        // token, "12-34" does not.
        letter = letter || (c > L'9');
        digit = digit || (c >= L'0' && c <= L'9');
    }
    return segment.size() >= 16 || (letter && digit);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it stays as it is: "a%2Bb" gives "a+b", "100%" is
        // unchanged. A literal '+' becomes a space, as in form-encoded queries.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            result += text[i] == '+' ? ' ' : text[i];
        }
    }
    return result;
}

std::wstring maskPath(const std::wstring& path) {
    std::wstring result;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring segment = path.substr(start, end - start);
        result += looksLikeToken(segment) ? std::wstring(kMask) : segment;
        if (end == path.size()) break;
        result += L'/';
        start = end + 1;
    }
    return result;
}

// Names stay readable and values go: "key=abc&flag&x=" becomes "key=****&****&x=". A pair without
// '=' may itself be the key, so it is masked whole.
std::wstring maskQuery(const std::wstring& query) {
    std::wstring result;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find(L'&', start);
        if (end == std::wstring::npos) end = query.size();
        const std::wstring pair = query.substr(start, end - start);
        const size_t equals = pair.find(L'=');
        if (pair.empty()) {
        } else if (equals == std::wstring::npos) {
            result += kMask;
        } else {
            result += pair.substr(0, equals + 1);
            if (equals + 1 < pair.size()) result += kMask;
        }
        if (end == query.size()) break;
        result += L'&';
        start = end + 1;
    }
    return result;
}

}  // namespace

std::optional<UploadUrl> UploadUrl::parse(const std::wstring& text, std::wstring* reason) {
    auto refuse = [reason](const wchar_t* why) -> std::optional<UploadUrl> {
        if (reason != nullptr) *reason = why;
        return std::nullopt;
    };
    UploadUrl url;
    size_t rest = 0;
    if (startsWithNoCase(text, L"https://")) {
        url.secure_ = true;
        rest = 8;
    } else if (startsWithNoCase(text, L"http://")) {
        rest = 7;
    } else {
        return refuse(L"the URL must begin with http:// or https://");
    }
    size_t authorityEnd = text.find_first_of(L"/?#", rest);
    if (authorityEnd == std::wstring::npos) authorityEnd = text.size();
    const std::wstring authority = text.substr(rest, authorityEnd - rest);
    // Tested before the port is split off; otherwise "user:secret@host" would be refused for a bad
    // port, which tells the caller nothing useful.
    if (authority.find(L'@') != std::wstring::npos)
        return refuse(L"user information in the URL is not supported; give the key in the query");

    std::wstring host = authority;
    const size_t colon = authority.rfind(L':');
    const size_t bracket = authority.rfind(L']');
    // A colon inside brackets belongs to the address. In "[::1]:8080" the last colon follows the
    // ']' and starts the port; in "[::1]" it comes before it, so the default port applies.
    if (colon != std::wstring::npos && (bracket == std::wstring::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        const std::wstring digits = authority.substr(colon + 1);
        // At most five digits, so the sum below cannot overflow: 99999 is the largest value that
        // reaches the range check.
        if (digits.empty() || digits.size() > 5) return refuse(L"the URL has a bad port");
        unsigned long port = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9') return refuse(L"the URL has a bad port");
            port = port * 10 + static_cast<unsigned long>(c - L'0');
        }
        if (port == 0 || port > 65535) return refuse(L"the URL has a bad port");
        url.port_ = static_cast<INTERNET_PORT>(port);
        url.explicitPort_ = true;
    } else {
        url.port_ = url.secure_ ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    }
    if (!validHostName(host)) return refuse(L"the URL has a bad host name");
    url.host_ = host;

    std::wstring path = text.substr(authorityEnd);
    const size_t fragment = path.find(L'#');
    if (fragment != std::wstring::npos) path.erase(fragment);
    if (path.empty() || path.front() == L'?') path.insert(path.begin(), L'/');
    if (!validPathCharacters(path))
        return refuse(L"the URL's path holds spaces or characters that need percent-encoding");
    url.pathAndQuery_ = path;
    return url;
}

std::vector<std::string> UploadUrl::secrets() const {
    std::vector<std::string> result;
    const size_t question = pathAndQuery_.find(L'?');
    for (const std::wstring& segment : splitAt(pathAndQuery_.substr(0, question), L'/')) {
        if (looksLikeToken(segment)) result.push_back(toUtf8(segment));
    }
    if (question != std::wstring::npos) {
        for (const std::wstring& pair : splitAt(pathAndQuery_.substr(question + 1), L'&')) {
            const size_t equals = pair.find(L'=');
            const std::wstring value = equals == std::wstring::npos ? pair : pair.substr(equals + 1);
            if (!value.empty()) result.push_back(toUtf8(value));
        }
    }
    // The count is taken before the loop because decoded forms are appended to the same vector;
    // they must not be decoded a second time.
    const size_t given = result.size();
    for (size_t i = 0; i < given; ++i) {
        const std::string decoded = percentDecoded(result[i]);
        if (decoded != result[i] && !decoded.empty()) result.push_back(decoded);
    }
    // The longest first, so that a secret inside another is not left half shown.
    std::sort(result.begin(), result.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return result;
}

std::string UploadUrl::maskSecrets(const std::string& text) const {
    std::string result = text;
    for (const std::string& secret : secrets()) {
        // The search goes on behind the four stars just written. Starting at the same place again
        // would never end for a secret that is itself "*".
        for (size_t at = result.find(secret); at != std::string::npos; at = result.find(secret, at + 4))
            result.replace(at, secret.size(), "****");
    }
    return result;
}

std::wstring UploadUrl::masked() const {
    std::wstring result = secure_ ? L"https://" : L"http://";
    result += host_;
    if (explicitPort_) result += L":" + std::to_wstring(port_);
    const size_t question = pathAndQuery_.find(L'?');
    if (question == std::wstring::npos) return result + maskPath(pathAndQuery_);
    return result + maskPath(pathAndQuery_.substr(0, question)) + L"?" + maskQuery(pathAndQuery_.substr(question + 1));
}

}  // namespace ZEFR
