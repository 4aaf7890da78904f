#pragma once
// Whether a dump may leave the machine: its context says whether the host
// asked the user's consent for its reports and what the answer was when the
// dump was written; an answer given since (the machine-wide value that an
// installer writes, or zefr-upload's --consent) counts for the dumps that
// waited. A dump without a context, or whose host asked no consent, goes as
// before. A dump that may not go is neither sent nor deleted: it waits.
#include <string>

#include "upload/DumpReport.h"

namespace ZEFR {

enum class ConsentAnswer { None, Given, Refused };

// An answer given after the dumps were written, and where it came from, for
// the log ("the machine's UploadConsent value").
struct LaterConsent {
    ConsentAnswer answer = ConsentAnswer::None;
    std::string source;
};

// The machine-wide answer: the text value (REG_SZ) UploadConsent under
// HKEY_LOCAL_MACHINE\Software\Velmor\Common\Services\VelmorErrorReporting in
// the 32-bit registry view, as GenerateFullDumps: "1" gives consent, "0"
// refuses it, anything else (or none) answers nothing. Read at each call.
LaterConsent machineConsent();

// Of two answers given since, a refusal wins: either is the user's word now.
LaterConsent combineConsent(const LaterConsent& one, const LaterConsent& other);

struct ConsentDecision {
    bool send = true;
    // Why the dump waits; empty when it goes.
    std::string reason;
};

// The rule, for a dump whose context asks consent: an answer given since
// counts first (a refusal holds the dump, consent sends it); else the answer
// the dump recorded; else it waits.
ConsentDecision decideConsent(const DumpReport& report, const LaterConsent& later);

extern const wchar_t kConsentValueName[];

}  // namespace ZEFR
