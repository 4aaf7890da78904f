// Links made on the host side for the placement tests: Windows programs under
// Wine cannot make them (mklink /J fails, CreateSymbolicLinkW makes nothing),
// but a Unix symbolic link inside a folder that Wine maps is followed by
// every path-based call, and a rename of one by Wine moves its target. The
// host's shell makes, moves and swaps them here.
#pragma once

#include <windows.h>

#include <string>

namespace placement_test {

// The link fixture's folder (make-link-fixture.sh, ZEFR_PLACEMENT_LINKS) as
// a Windows path, or empty when the run names none.
std::wstring linkFixtureRoot();

// A Z: path as the host names it.
std::wstring hostPath(const std::wstring& path);

// Runs a command of the host's shell and waits, at most 30 s, until it is
// done. Wine gives no handle to wait on for a Unix program, so the command
// leaves the marker file when it has succeeded; false when it did not come.
bool runOnHost(const std::wstring& command, const std::wstring& marker);

// Moves the directory away (to path + "-away") and puts a link to target in
// its place, in one command of the host.
bool swapForLink(const std::wstring& path, const std::wstring& target);

bool isDirectory(const std::wstring& path);

}  // namespace placement_test
