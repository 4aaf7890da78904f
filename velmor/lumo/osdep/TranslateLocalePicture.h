#pragma once
#include "velmor/lumo/String.h"

namespace velmor::lumo::osdep {

// Turns a Windows locale date or time picture (such as "M/d/yyyy" or
// "h:mm:ss tt") into a C-library time format ("%#m/%#d/%Y", "%#I:%M:%S %p").
// Runs of one picture letter become directives, eras (g) are dropped, quoted
// text is copied without its quotes, and a percent sign is doubled so that it
// stays literal. Reads up to the NUL; null is an empty picture.
String TranslateLocalePicture(const wchar_t* picture);

}  // namespace velmor::lumo::osdep
