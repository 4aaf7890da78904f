#pragma once
// A plain form part of an upload: a name and a UTF-8 value.
#include <optional>
#include <string>
#include <vector>

namespace ZEFR {

struct FormPart {
    std::string name;
    std::string value;
};

using FormParts = std::vector<FormPart>;

// Names are 1 to 100 printable ASCII characters without '"', '\' or '=':
// they go into a header line and into the state file's "name=value" lines.
bool isValidFormPartName(const std::string& name);

// "NAME=VALUE" from a command line; nothing when the name is not valid.
std::optional<FormPart> parseFormPart(const std::wstring& text);

}  // namespace ZEFR
