#pragma once

#include "zefrInterface.h"

namespace ZEFR {

// Fills a full application information record from a short one. Every text
// is copied up to its terminator, or whole when its field has none, and is
// always terminated in the full field.
void widenApplicationInfo(const ZEFR_APPLICATION_INFORMATION_SHORT& shortRecord,
                          ZEFR_APPLICATION_INFORMATION& fullRecord) noexcept;

}  // namespace ZEFR
