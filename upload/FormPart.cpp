/*
 * Checks form part names and splits command-line text into a name and a UTF-8 value at the first
 * equals sign, so "a=b=c" gives "a" and "b=c".
 */
#include "upload/FormPart.h"

#include "upload/Utf8.h"

namespace ZEFR {

bool isValidFormPartName(const std::string& name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name) {
        // Bytes outside ASCII fail whether char is signed or not.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '=') return false;
    }
    return true;
}

std::optional<FormPart> parseFormPart(const std::wstring& text) {
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos) return std::nullopt;
    FormPart part{toUtf8(text.substr(0, equals)), toUtf8(text.substr(equals + 1))};
    if (!isValidFormPartName(part.name)) return std::nullopt;
    return part;
}

}  // namespace ZEFR
