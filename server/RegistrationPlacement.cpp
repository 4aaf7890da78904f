#include "server/RegistrationPlacement.h"

#include <cstdio>

#include "placement/DumpPlace.h"
#include "placement/DumpPlacement.h"
#include "server/ClientConnection.h"
#include "server/PipeSecurity.h"
#include "server/RegistrationRules.h"

namespace ZEFR::server {

namespace {

// Why the trial of a place failed, for the log.
std::string describeTrialFailure(const placement::DumpPlace& place, DWORD error) {
    const char* reason = "no file can be created in the dump directory";
    char text[240];
    switch (error) {
    case ERROR_DIRECTORY: reason = "dump directory lies below a file"; break;
    case ERROR_CANT_ACCESS_FILE:
        reason = "dump directory goes through a link, which no client of another user may use";
        break;
    case ERROR_INVALID_OWNER: reason = "the user's folder below the dump root belongs to someone else"; break;
    case ERROR_ACCESS_DENIED:
        if (place.otherUser && place.root.empty()) {
            snprintf(text, sizeof(text), "%s and its user may not create files there error=%lu",
                     describe(placement::DirectoryProblem::OutsideRoots), error);
            return text;
        }
        break;
    default: break;
    }
    snprintf(text, sizeof(text), "%s error=%lu", reason, error);
    return text;
}

}  // namespace

std::string placeRegistration(HANDLE pipe, ClientConnection& client, const RequestCheck& check,
                              const ServerContext& context) {
    ClientRegistration& registration = client.registration;
    registration.sameUser = isSameUser(client.process.get());
    placement::DumpPlace place;
    // By the texts first: a directory refused for its form is refused before
    // anything of it is looked at (a network share is never reached).
    placement::DirectoryProblem problem = placement::placeDumpDirectory(
        check.dumpDirectory, registration.sameUser, registration.userSid, context.options.dumpRoots, place);
    if (problem != placement::DirectoryProblem::None) return describe(problem);
    if (place.otherUser) {
        DWORD error = 0;
        place.userToken = pipeClientToken(pipe, error);
        if (!place.userToken) {
            char text[120];
            snprintf(text, sizeof(text), "the token of a client of another user cannot be taken error=%lu",
                     error != 0 ? error : static_cast<DWORD>(ERROR_NO_TOKEN));
            return text;
        }
    }
    // Tried now, so that a client whose dumps could never be written falls
    // back to writing them itself instead of believing it is protected.
    if (DWORD error = placement::tryDumpDirectory(place)) return describeTrialFailure(place, error);
    registration.dumpDirectory = place.directory;
    registration.place = std::move(place);
    return std::string();
}

}  // namespace ZEFR::server
