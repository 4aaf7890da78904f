// One GET of a file from an HTTP symbol store, with every wait bounded:
// WinHTTP in the Windows build, libcurl in the native build (a native build
// without libcurl fetches nothing). Only http and https URLs are fetched,
// redirects only to them and at most five; the body is kept in memory up to
// a bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/minidump/FileAccess.h"

namespace minidump {

struct HttpLimits {
    uint32_t connectMs = 10000;  // to resolve the name and connect
    uint32_t totalMs = 120000;   // the whole exchange, the body included
    uint64_t maximumBytes = MaximumDebugFileSize;
};

enum class HttpOutcome {
    Fetched,   // status 200, the body read whole
    NotFound,  // the store answered, but not with the file (404 and the like)
    Failed,    // no answer in time, a broken exchange, a body over the bound, or no HTTP in this build
};

HttpOutcome httpGet(const std::string& url, const HttpLimits& limits, std::vector<uint8_t>& body);

// The build can fetch at all.
bool httpAvailable();

}  // namespace minidump
