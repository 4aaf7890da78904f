// Where a registering client's dumps will go: the rule on its dump
// directory for its user (placement::DumpPlace: the server's own; another's,
// in that user's folder under a dump root or by that user's own rights, never
// on a network share), and a trial that a dump can be written there, so that
// a client whose dumps could never be written falls back to writing them
// itself instead of believing it is protected.
//
// Threads: the server's main thread only.
#pragma once

#include <windows.h>

#include <string>

#include "server/ServerContext.h"

namespace ZEFR::server {

class ClientConnection;
struct RequestCheck;

// Decides the client's dump directory and records it in its registration:
// dumpDirectory (where the dumps go) and place (how each dump reaches it,
// with the client's token for another user; place.replyWord() is what the
// registration reply tells the client of it). `pipe` is the master pipe the
// request came through, already read from. An empty text when the client may
// register, else why not, for the log.
std::string placeRegistration(HANDLE pipe, ClientConnection& client, const RequestCheck& check,
                              const ServerContext& context);

}  // namespace ZEFR::server
