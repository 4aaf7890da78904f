// The short form of the application information record that a registration
// request carries.
#pragma once

#include "client/Records.h"

namespace ZEFR {

// Every text is cut to its short field less one character and terminated;
// the text at short offset 808 keeps at most 25 characters.
// Bytes that no field names are zero. Allocates nothing.
void narrowApplicationInfo(const ApplicationInformation& from, ApplicationInformationShort& to) noexcept;

}  // namespace ZEFR
