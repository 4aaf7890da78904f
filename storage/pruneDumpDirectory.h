#pragma once

#include <cstdint>

namespace ZEFR {

// Keeps the `maximumCount` most recently written visible handler directories
// directly in `dumpDirectory` (subdirectories named by an identifier text,
// 36 lower-case hex digits and hyphens) and removes the others with all they
// hold, the newest of them first. Every other entry (files, other folders,
// hidden entries) is neither counted nor touched. A count of 0 means no
// limit.
//
// An entry that cannot be removed because a file in it is in use (open
// without delete sharing, a dump still being written), or that changed while
// it was removed, is skipped: it stays with whatever its removal had not yet
// reached, and the older entries are still removed. Returns how many entries
// were skipped so.
//
// In each handler directory that stays, a dump's temporary file that a
// writer left behind (removeLeftoverTemporaryFiles, not written for
// LeftoverTemporaryAge) is removed.
//
// Throws InvalidArgument for a missing or relative directory path, WinError
// when the directory cannot be listed, and the error of the first removal
// that fails for another reason; entries removed before it stay removed.
uint32_t pruneDumpDirectory(const wchar_t* dumpDirectory, uint32_t maximumCount);

// How long a temporary dump file lies unwritten before it counts as left
// over: far past the longest a writer takes (two minutes), in file-time
// ticks (ten minutes).
constexpr uint64_t LeftoverTemporaryAge = 10ull * 60 * 10000000;

// Removes the temporary dump files that their writers left in the handler
// directory: hidden "<dump id>.tmp" files, not links, last written before
// notWrittenSince (a file time), that no process holds open. A writer whose
// process ended before it kept its dump, or a system that stopped meanwhile,
// leaves one; a file still held (a dump being written) stays. Fails
// silently: what cannot be listed or removed stays for a later pruning.
void removeLeftoverTemporaryFiles(const wchar_t* handlerDirectory, uint64_t notWrittenSince);

}  // namespace ZEFR
