#pragma once
// The form parts that describe a client's dump to the crash-ingestion
// service: the texts of its application information record, the dump
// request's kind and code, and its process id.
#include <windows.h>

#include "upload/FormPart.h"
#include "zefrInterface.h"

namespace ZEFR {

// Either record may be missing. The record's first text is the product name
// and its second the version; the other texts that are not empty go as
// "app_text<offset>". Every text is read only within its field.
FormParts clientFormParts(const ZEFR_APPLICATION_INFORMATION* application, const ZEFR_DUMP_REQUEST_INFORMATION* request,
                          DWORD processId);
// The same from the short form of the record that a registration carries.
FormParts clientFormParts(const ZEFR_APPLICATION_INFORMATION_SHORT* application,
                          const ZEFR_DUMP_REQUEST_INFORMATION* request, DWORD processId);

}  // namespace ZEFR
