// The records of the user streams that the library's writers add to a dump:
// the handler's in-process writer and the crash server's writer process fill
// the same layouts. The assertion stream holds the public
// ZEFR_ASSERTION_INFORMATION record.
#pragma once

#include <cstdint>

#include "zefrInterface.h"

namespace ZEFR {

constexpr uint32_t ThreadIdsStreamType = ZEFR_STREAM_THREAD_AND_EXCEPTION;
constexpr uint32_t AssertionStreamType = ZEFR_STREAM_ASSERTION_INFORMATION;

// The record of the thread ids stream.
struct ThreadIdsRecord {
    uint32_t validity;            // ZEFR_THREAD_IDS_* flags of the public header
    uint32_t writerThreadId;      // the thread that called the minidump writer
    uint32_t requestingThreadId;  // the thread that asked for the dump
};
static_assert(sizeof(ThreadIdsRecord) == 12, "thread ids stream layout");

}  // namespace ZEFR
