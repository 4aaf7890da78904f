// The two reports of zefr-dumpinfo: a readable text and one JSON object.
#pragma once

#include <cstddef>
#include <string>

#include "tools/minidump/MinidumpFile.h"
#include "tools/minidump/ModuleImages.h"

namespace dumpinfo {

// The version of the JSON report's layout; it grows when a member changes
// meaning or goes away (new members may come without it). Version 4 lists
// inlined calls as frames of their own in the frame arrays.
constexpr unsigned JsonFormatVersion = 4;

// The text report lists at most this many memory ranges unless told otherwise.
constexpr size_t DefaultTextRanges = 20;

struct ReportOptions {
    size_t maximumRanges = DefaultTextRanges;
    bool allThreads = false;  // the text shows every thread's stack, not only the crashing one's
    // Where the modules' images and debug files are looked for; the dump's
    // own folder is searched after the folders given here.
    minidump::ImageSearch images;
};

// UTF-8 text: a one-line summary of the crash first, then the crashing
// thread's registers and stack (with allThreads, every thread's stack; a
// frame's file and line below it, and a call inlined there as a frame of
// its own), the system and the process, the modules with their versions,
// PDB identifiers and the files their names and lines came from, then the
// rest of the dump. A normal dump holds thousands of
// small memory ranges; at most maximumRanges of them are listed, then a
// line that counts the rest.
std::string formatText(const minidump::MinidumpFile& dump, const std::wstring& path, const ReportOptions& options);

// One JSON object with the same content and every thread's stack; each
// frame has "file", "line" and "column" (null where unknown) and "inlined"
// (true for a call inlined into the frame that follows it). 32-bit
// values, sizes and offsets are numbers; every address and every 64-bit value
// (registers, flags, exception parameters, 64-bit sizes) is a "0x" string of
// 16 digits, since JSON readers commonly hold numbers as doubles and would
// round them. At most maximumRanges memory ranges are listed;
// memoryRangeCount counts them all.
std::string formatJson(const minidump::MinidumpFile& dump, const std::wstring& path, const ReportOptions& options);

// A JSON string literal, quotes included.
std::string jsonString(const std::string& utf8);

}  // namespace dumpinfo
