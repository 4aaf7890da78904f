/*
 * Fills the short record from the full one: numbers are copied as they are, and each text goes
 * through narrowText, which takes its bounds from the array types.
 */
#include "client/ShortApplicationInfo.h"

#include <cstring>

#include "common/TextCopy.h"

namespace ZEFR {

namespace {

// The text at short offset 808 never holds more than 25 characters.
constexpr size_t NarrowField808Limit = 25;

template <size_t To, size_t From>
void narrowText(wchar_t (&to)[To], const wchar_t (&from)[From], size_t limit = To - 1) noexcept {
    static_assert(From >= To, "a short field is never wider than its full field");
    // The assertion keeps the default limit below From (To 64 and From 128 give 63), so only an
    // explicit limit can be lowered here.
    copyBoundedText(to, from, limit < From ? limit : From);
}

}  // namespace

void narrowApplicationInfo(const ApplicationInformation& from, ApplicationInformationShort& to) noexcept {
    // Must come first: the copies below would be wiped by it, and they leave padding untouched.
    std::memset(&to, 0, sizeof(to));
    std::memcpy(to.block0, from.block0, sizeof(to.block0));
    to.value16 = from.value16;
    to.value24 = from.value24;
    narrowText(to.text32, from.text32);
    narrowText(to.text552, from.text552);
    narrowText(to.text2600, from.text2600);
    narrowText(to.text4648, from.text4648);
    narrowText(to.text6696, from.text6696);
    narrowText(to.text8744, from.text8744, NarrowField808Limit);
    narrowText(to.text10792, from.text10792);
    to.value12840 = from.value12840;
    to.byte12848 = from.byte12848;
    narrowText(to.text12850, from.text12850);
    narrowText(to.text16946, from.text16946);
    narrowText(to.text18994, from.text18994);
    narrowText(to.text19514, from.text19514);
}

}  // namespace ZEFR
