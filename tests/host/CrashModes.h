// The named ways in which the test host crashes.
#pragma once

// Returns false for an unknown name. A crash that the library handles does
// not return; "none" returns true at once.
bool crashNamed(const char* mode);
