/*
 * Turns an application record and a dump request into named text parts for an upload form. Two
 * overloads, one for each form of the record, pass to a single template that reads the fields by
 * name, so a field it uses has to exist in both. Either pointer may be null, which leaves out its
 * parts; the process id is added regardless, so the result is not empty.
 */
#include "upload/ClientFormParts.h"

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <string>

#include "upload/Utf8.h"

namespace ZEFR {
namespace {

// The array's length comes from its type and bounds the search, so a field filled to the last
// character without a terminator is still read correctly.
template <size_t N>
std::string fieldText(const wchar_t (&field)[N]) {
    return toUtf8(std::wstring(field, wcsnlen(field, N)));
}

template <size_t N>
void addText(FormParts& parts, const char* name, const wchar_t (&field)[N]) {
    std::string value = fieldText(field);
    // An empty field adds no part at all, so a receiver sees a missing name rather than an empty
    // value.
    if (!value.empty()) parts.push_back(FormPart{name, std::move(value)});
}

// Both forms of the record have the same fields under the same names.
template <class Record>
FormParts formParts(const Record* application, const ZEFR_DUMP_REQUEST_INFORMATION* request, DWORD processId) {
    FormParts parts;
    if (application != nullptr) {
        addText(parts, "product", application->text32);
        addText(parts, "version", application->text552);
        addText(parts, "app_text2600", application->text2600);
        addText(parts, "app_text4648", application->text4648);
        addText(parts, "app_text6696", application->text6696);
        addText(parts, "app_text8744", application->text8744);
        addText(parts, "app_text10792", application->text10792);
        addText(parts, "app_text12850", application->text12850);
        addText(parts, "app_text16946", application->text16946);
        addText(parts, "app_text18994", application->text18994);
        addText(parts, "app_text19514", application->text19514);
    }
    if (request != nullptr) {
        // Pads to eight digits, so 5 becomes 0x00000005; with the terminator that takes 11 of the
        // 16 characters.
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(request->code));
        parts.push_back(FormPart{"request_kind", std::to_string(request->kind)});
        parts.push_back(FormPart{"request_code", code});
    }
    parts.push_back(FormPart{"process_id", std::to_string(processId)});
    return parts;
}

}  // namespace

FormParts clientFormParts(const ZEFR_APPLICATION_INFORMATION* application, const ZEFR_DUMP_REQUEST_INFORMATION* request,
                          DWORD processId) {
    return formParts(application, request, processId);
}

FormParts clientFormParts(const ZEFR_APPLICATION_INFORMATION_SHORT* application,
                          const ZEFR_DUMP_REQUEST_INFORMATION* request, DWORD processId) {
    return formParts(application, request, processId);
}

}  // namespace ZEFR
