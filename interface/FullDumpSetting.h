#pragma once

namespace ZEFR {

// The machine-wide GenerateFullDumps value, read afresh at every call: on
// only for the text "1" in the 32-bit registry view.
bool fullDumpSettingIsOn() noexcept;

}  // namespace ZEFR
