// A small file system that fills up, for tests of dumps on a full disk. The
// test script mounts one (a tmpfs, when it runs as root) and names it in
// ZEFR_SMALL_FS, a path of the build machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zefr_test {

// Its root as this program sees it (a path of the build machine through
// drive Z:), or empty when the script mounted none.
std::wstring smallFileSystem();

// Writes the file until the file system is full, then gives back the given
// number of bytes (whole pages on a tmpfs). Reports failures through
// GoogleTest's assertions: check HasFatalFailure() afterwards.
void fillLeaving(const std::wstring& fillerPath, uint64_t freeBytes);

// Fails the test for every file that is not a readable ".dmp": what a full
// disk may leave of a dump is nothing, or all of it.
void expectOnlyWholeDumps(const std::vector<std::wstring>& files);

}  // namespace zefr_test
