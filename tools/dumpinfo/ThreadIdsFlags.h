// The validity bits of the library's thread ids stream that the reader
// shows. They are the public header's ZEFR_THREAD_IDS_* values (checked
// against it where that header compiles, on Windows); the reader keeps its
// own copy so that it builds on machines without <windows.h>.
#pragma once

#include <cstdint>

namespace dumpinfo {

constexpr uint32_t ThreadIdsWrittenOutOfProcess = 0x4;
constexpr uint32_t ThreadIdsTakenFromOutside = 0x8;

}  // namespace dumpinfo
