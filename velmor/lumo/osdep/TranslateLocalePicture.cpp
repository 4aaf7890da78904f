#include "velmor/lumo/osdep/TranslateLocalePicture.h"

namespace velmor::lumo::osdep {

namespace {

// The directive for a run of `count` times `letter`; null for a run that
// shows nothing, and for characters that are no picture letters.
const wchar_t* directiveFor(wchar_t letter, uint32_t count, bool& isPictureLetter) {
    struct Run {
        wchar_t letter;
        const wchar_t* byCount[4];  // runs of 1 to 4
    };
    static const Run runs[] = {
        {L'd', {L"%#d", L"%d", L"%a", L"%A"}},     {L'M', {L"%#m", L"%m", L"%b", L"%B"}},
        {L'y', {L"%#y", L"%y", nullptr, L"%Y"}},   {L'h', {L"%#I", L"%I", nullptr, nullptr}},
        {L'H', {L"%#H", L"%H", nullptr, nullptr}}, {L'm', {L"%#M", L"%M", nullptr, nullptr}},
        {L's', {L"%#S", L"%S", nullptr, nullptr}}, {L't', {L"%p", L"%p", nullptr, nullptr}},
    };
    for (const Run& run : runs) {
        if (run.letter == letter) {
            isPictureLetter = true;
            return count <= 4 ? run.byCount[count - 1] : nullptr;
        }
    }
    isPictureLetter = false;
    return nullptr;
}

void appendLiteral(String& format, wchar_t ch) {
    // A bare percent sign would start a directive.
    format.append(ch == L'%' ? 2u : 1u, ch);
}

}  // namespace

String TranslateLocalePicture(const wchar_t* picture) {
    String format;
    if (picture == nullptr) {
        return format;
    }
    const wchar_t* p = picture;
    while (*p != L'\0') {
        const wchar_t ch = *p;
        if (ch == L'\'') {
            for (++p; *p != L'\'' && *p != L'\0'; ++p) {
                appendLiteral(format, *p);
            }
            if (*p == L'\0') {
                break;  // the picture ended inside the literal
            }
            ++p;  // the closing quote
            continue;
        }
        if (ch == L'g') {
            ++p;  // the era is not shown
            continue;
        }
        uint32_t count = 0;
        while (p[count] == ch) {
            ++count;
        }
        bool isPictureLetter = false;
        const wchar_t* directive = directiveFor(ch, count, isPictureLetter);
        if (isPictureLetter) {
            format.append(directive);  // null appends nothing
            p += count;
        } else {
            appendLiteral(format, ch);
            ++p;
        }
    }
    return format;
}

}  // namespace velmor::lumo::osdep
