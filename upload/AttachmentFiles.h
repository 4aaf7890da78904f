#pragma once
// The attachments of a dump opened for one attempt: each a file of a single
// name in the folder <dump id> beside the dump, opened through a function
// that reaches that folder the way the uploader may (by path for its own
// user's dumps, through a checked directory for another user's), shared so
// that the host's own pruning may delete it meanwhile.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "upload/ReportFormParts.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

namespace ZEFR {

// Opens the file of that single name in the dump's attachment folder for
// reading: 0 or the error.
using AttachmentOpener = std::function<DWORD(const std::wstring& name, velmor::lumo::osdep::UniqueHandle& file)>;

// <folder of the dump>\<dump id>\<name>, by path: for the uploader's own
// user's dumps only.
AttachmentOpener attachmentsBeside(const std::wstring& dumpPath);

struct OpenAttachment {
    AttachmentPart part;
    // At its start.
    velmor::lumo::osdep::UniqueHandle file;
    // What goes: the file's size, at most what the dump recorded.
    uint64_t size = 0;
};

struct OpenedAttachments {
    std::vector<OpenAttachment> files;
    // One line per attachment that cannot go: "app.log: error 2".
    std::vector<std::string> problems;
};

OpenedAttachments openAttachments(const std::vector<AttachmentPart>& parts, const AttachmentOpener& open);

}  // namespace ZEFR
