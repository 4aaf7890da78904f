#pragma once
// The address of the crash-ingestion service. Its key (a query value, or a
// token-like path segment) is a secret: only masked() may be shown or stored.
#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <string>
#include <vector>

namespace ZEFR {

class UploadUrl {
public:
    // Accepts http:// and https:// URLs without user information; on refusal
    // returns nothing and says why in *reason (when given).
    static std::optional<UploadUrl> parse(const std::wstring& text, std::wstring* reason = nullptr);

    bool secure() const { return secure_; }
    const std::wstring& host() const { return host_; }
    INTERNET_PORT port() const { return port_; }
    // The path with its query, as sent in the request line.
    const std::wstring& pathAndQuery() const { return pathAndQuery_; }

    // The URL with every query value and every token-like path segment
    // replaced by "****": fit for logs and state files.
    std::wstring masked() const;
    // A text from anywhere (the service's answer may echo the request) with
    // each of those secrets, as given and percent-decoded, replaced by "****".
    std::string maskSecrets(const std::string& text) const;

private:
    std::vector<std::string> secrets() const;

    bool secure_ = false;
    std::wstring host_;
    INTERNET_PORT port_ = 0;
    bool explicitPort_ = false;
    std::wstring pathAndQuery_;
};

}  // namespace ZEFR
