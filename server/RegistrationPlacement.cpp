#include "server/RegistrationPlacement.h"

#include <cstdio>

#include "placement/DumpPlacement.h"
#include "server/ClientConnection.h"
#include "server/PipeSecurity.h"
#include "server/RegistrationRules.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR::server {

using velmor::lumo::osdep::UniqueHandle;

std::string placeRegistration(HANDLE pipe, ClientConnection& client, const RequestCheck& check,
                              const ServerContext& context) {
    client.registration.sameUser = isSameUser(client.process.get());
    // A client of another user may have its dumps written under a dump root,
    // or where its own user may create files.
    const std::wstring* root =
        client.registration.sameUser ? nullptr : placement::rootOf(check.dumpDirectory, context.options.dumpRoots);
    if (!client.registration.sameUser && root == nullptr) {
        DWORD error = 0;
        UniqueHandle token = pipeClientToken(pipe, error);
        if (token)
            error = checkTokenMayCreateIn(token.get(), check.dumpDirectory);
        else if (error == 0)
            error = ERROR_NO_TOKEN;
        if (error != 0) {
            char text[200];
            snprintf(text, sizeof(text), "%s and its user may not create files there error=%lu",
                     describe(placement::DirectoryProblem::OutsideRoots), error);
            return text;
        }
        // The dumps are placed by the same check, made again for each one.
        client.registration.userToken = std::move(token);
    }
    // Tried now, so that a client whose dumps could never be written falls
    // back to writing them itself instead of believing it is protected.
    if (DWORD error = placement::tryDumpDirectory(check.dumpDirectory, root)) {
        char text[160];
        snprintf(text, sizeof(text), "%s error=%lu",
                 error == ERROR_DIRECTORY          ? "dump directory lies below a file"
                 : error == ERROR_CANT_ACCESS_FILE ? "dump directory goes through a link below its dump root"
                                                   : "no file can be created in the dump directory",
                 error);
        return text;
    }
    client.registration.dumpDirectory = check.dumpDirectory;
    return std::string();
}

}  // namespace ZEFR::server
