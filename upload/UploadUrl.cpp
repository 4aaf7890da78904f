#include "upload/UploadUrl.h"

#include <cwctype>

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

// A long run of letters, digits, '-' and '_' reads as a token (some services
// put their key into the path).
bool looksLikeToken(const std::wstring& segment) {
    if (segment.size() < 16) return false;
    for (wchar_t c : segment) {
        if (!isAsciiAlnum(c) && c != L'-' && c != L'_') return false;
    }
    return true;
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
    if (authority.find(L'@') != std::wstring::npos)
        return refuse(L"user information in the URL is not supported; give the key in the query");

    std::wstring host = authority;
    const size_t colon = authority.rfind(L':');
    const size_t bracket = authority.rfind(L']');
    if (colon != std::wstring::npos && (bracket == std::wstring::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        const std::wstring digits = authority.substr(colon + 1);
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

std::wstring UploadUrl::masked() const {
    std::wstring result = secure_ ? L"https://" : L"http://";
    result += host_;
    if (explicitPort_) result += L":" + std::to_wstring(port_);
    const size_t question = pathAndQuery_.find(L'?');
    if (question == std::wstring::npos) return result + maskPath(pathAndQuery_);
    return result + maskPath(pathAndQuery_.substr(0, question)) + L"?" + maskQuery(pathAndQuery_.substr(question + 1));
}

}  // namespace ZEFR
