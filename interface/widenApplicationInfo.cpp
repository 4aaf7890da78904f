#include "interface/widenApplicationInfo.h"

#include <cstring>

#include "common/TextCopy.h"

namespace ZEFR {

namespace {

template <size_t To, size_t From>
void widenText(wchar_t (&to)[To], const wchar_t (&from)[From]) noexcept {
    static_assert(To >= From, "a full field is never narrower than its short field");
    // A short text that fills its whole field has no room left for the
    // terminator in a full field of the same size: it loses its last character.
    copyBoundedText(to, from, From);
}

}  // namespace

void widenApplicationInfo(const ZEFR_APPLICATION_INFORMATION_SHORT& from, ZEFR_APPLICATION_INFORMATION& to) noexcept {
    std::memset(&to, 0, sizeof(to));
    std::memcpy(to.block0, from.block0, sizeof(to.block0));
    to.value16 = from.value16;
    to.value24 = from.value24;
    widenText(to.text32, from.text32);
    widenText(to.text552, from.text552);
    widenText(to.text2600, from.text2600);
    widenText(to.text4648, from.text4648);
    widenText(to.text6696, from.text6696);
    widenText(to.text8744, from.text8744);
    widenText(to.text10792, from.text10792);
    to.value12840 = from.value12840;
    to.byte12848 = from.byte12848;
    widenText(to.text12850, from.text12850);
    widenText(to.text16946, from.text16946);
    widenText(to.text18994, from.text18994);
    widenText(to.text19514, from.text19514);
}

}  // namespace ZEFR
