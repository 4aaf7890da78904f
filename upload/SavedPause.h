#pragma once
// The pause a service asked of every upload to it, kept between runs of an
// uploader that starts again and again (zefr-upload --folder, started at
// each start of a host): a small file in the uploader's state folder, named
// by the endpoint's masked URL, holding the time until which the service is
// not to be asked. Bounded to a day from now, as a pause of one run is.
#include <cstdint>
#include <string>

#include "upload/UploadUrl.h"

namespace ZEFR {

class SavedPause {
public:
    // An empty folder keeps nothing.
    SavedPause(std::wstring stateFolder, const UploadUrl& url);

    // Until when (milliseconds since 1970 UTC) the service is not to be
    // asked; 0 when no pause is in force or none is kept.
    uint64_t untilMs() const;
    // Keeps the pause; one that has passed removes the file. False when it
    // could not be kept.
    bool save(uint64_t untilMs) const;

    const std::wstring& path() const { return path_; }

private:
    std::wstring folder_;
    std::wstring path_;
};

}  // namespace ZEFR
