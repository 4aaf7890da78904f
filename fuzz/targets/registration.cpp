// The registration rules on what arrives at a master pipe: any bytes, from
// a client whose process id the pipe reports. A request is accepted only
// whole and of the right size, and then with a message pipe inside the
// services' pipe directory and a dump directory in its normal form; a
// refusal always says why. Windows-only: run by the replay driver.
//
// Input: the pipe client's process id (4 bytes), then the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "placement/DumpPlacement.h"
#include "server/RegistrationRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zefr_fuzz::FuzzInput input(data, size);
    const DWORD pipeClient = input.take<uint32_t>();
    const std::vector<uint8_t> message = input.rest();
    const ZEFR::server::RequestCheck check =
        ZEFR::server::checkRegistrationRequest(message.data(), message.size(), pipeClient);
    ZEFR::server::isRegistrationAcknowledgement(message.data(), message.size());
    if (!check.accepted) {
        if (check.reason.empty()) std::abort();
        return 0;
    }
    if (message.size() != ZEFR::RegistrationMessageSize || pipeClient == 0) std::abort();
    const size_t directoryLength = std::wcslen(ZEFR::PipeDirectory);
    if (check.messagePipeName.size() <= directoryLength) std::abort();
    // The normal form is kept as it is when checked again.
    std::wstring again;
    if (ZEFR::placement::checkDirectoryText(check.dumpDirectory, again) != ZEFR::placement::DirectoryProblem::None ||
        again != check.dumpDirectory || check.dumpDirectory.size() > ZEFR::placement::MaximumDumpDirectoryLength)
        std::abort();
    return 0;
}
