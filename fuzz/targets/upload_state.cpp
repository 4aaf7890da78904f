// The upload state file beside a queued dump, read from any text: it is
// taken or refused as damaged with a reason, and a state that was taken
// reads back the same once written again. Windows-only: run by the replay
// driver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upload/UploadState.h"

namespace {

bool sameState(const ZEFR::StateFileRead& a, const ZEFR::StateFileRead& b) {
    const ZEFR::UploadState &x = a.state, &y = b.state;
    if (x.status != y.status || x.attempts != y.attempts || x.nextAttemptMs != y.nextAttemptMs ||
        x.maskedUrl != y.maskedUrl || x.answer != y.answer || x.eventId != y.eventId ||
        x.parts.size() != y.parts.size())
        return false;
    for (size_t i = 0; i < x.parts.size(); ++i)
        if (x.parts[i].name != y.parts[i].name || x.parts[i].value != y.parts[i].value) return false;
    return a.dumpPath == b.dumpPath && a.userSid == b.userSid && a.dumpDirectory == b.dumpDirectory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ZEFR::kMaxUploadStateSize) return 0;
    const ZEFR::StateFileRead read = ZEFR::parseUploadState(std::string(reinterpret_cast<const char*>(data), size));
    if (read.kind == ZEFR::StateFileKind::Damaged) {
        if (read.problem.empty()) std::abort();
        return 0;
    }
    if (read.kind != ZEFR::StateFileKind::Good) std::abort();
    const std::string text = ZEFR::uploadStateText(read.state, read.dumpPath, read.userSid, read.dumpDirectory);
    const ZEFR::StateFileRead again = ZEFR::parseUploadState(text);
    if (again.kind != ZEFR::StateFileKind::Good || !sameState(read, again)) std::abort();
    return 0;
}
