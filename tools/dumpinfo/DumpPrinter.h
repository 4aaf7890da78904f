// The two reports of zefr-dumpinfo: a readable text and one JSON object.
#pragma once

#include <cstddef>
#include <string>

#include "tools/minidump/MinidumpFile.h"

namespace dumpinfo {

// UTF-8 text, one section per part of the dump. A normal dump holds thousands
// of small memory ranges; at most maximumRanges of them are listed, then a
// line that counts the rest.
std::string formatText(const minidump::MinidumpFile& dump, const std::wstring& path,
                       size_t maximumRanges = static_cast<size_t>(-1));

// One JSON object. 32-bit values are numbers; 64-bit values (addresses,
// 64-bit sizes, flags, exception parameters) are "0x..." strings, since JSON
// readers commonly hold numbers as doubles and would round them.
std::string formatJson(const minidump::MinidumpFile& dump, const std::wstring& path);

// A JSON string literal, quotes included.
std::string jsonString(const std::string& utf8);

}  // namespace dumpinfo
