#pragma once
// The gzip form of a dump, made before the upload into a temporary file that
// is deleted when closed: the request's length is known before it starts, and
// neither the dump nor its compressed form is ever held in memory.
#include <windows.h>

#include <cstdint>
#include <optional>

#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

struct CompressedFile {
    // Positioned at its start.
    velmor::lumo::osdep::UniqueHandle file;
    uint64_t size = 0;
};

// Compresses the next `size` bytes of `source`; nothing (and *error) when the
// temporary file cannot be made or written, or the source ends early.
std::optional<CompressedFile> gzipToTemporaryFile(HANDLE source, uint64_t size, DWORD* error);

}  // namespace ZEFR
