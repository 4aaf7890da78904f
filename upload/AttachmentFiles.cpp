/*
 * Opens a dump's attachments and settles how many bytes of each will go. openAttachments reaches
 * the files only through the opener it is given, of which attachmentsBeside builds the kind that
 * works by path. A part that cannot be opened or measured becomes a line in problems, and the
 * others still go.
 */
#include "upload/AttachmentFiles.h"

#include <algorithm>

#include "upload/Utf8.h"

namespace ZEFR {

using velmor::lumo::osdep::UniqueHandle;

AttachmentOpener attachmentsBeside(const std::wstring& dumpPath) {
    const size_t slash = dumpPath.find_last_of(L"\\/");
    // The folder keeps its trailing separator, so a bare file name, with an empty folder, gives a
    // path relative to the current directory.
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : dumpPath.substr(0, slash + 1);
    const std::wstring stem = attachmentFolderName(slash == std::wstring::npos ? dumpPath : dumpPath.substr(slash + 1));
    return [folder, stem](const std::wstring& name, UniqueHandle& file) -> DWORD {
        if (stem.empty()) return ERROR_PATH_NOT_FOUND;
        file.reset(CreateFileW((folder + stem + L"\\" + name).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                               nullptr));
        return file ? 0 : GetLastError();
    };
}

OpenedAttachments openAttachments(const std::vector<AttachmentPart>& parts, const AttachmentOpener& open) {
    OpenedAttachments opened;
    for (const AttachmentPart& part : parts) {
        OpenAttachment attachment;
        attachment.part = part;
        DWORD error = open(part.name, attachment.file);
        LARGE_INTEGER size = {};
        if (error == 0 && !GetFileSizeEx(attachment.file.get(), &size)) error = GetLastError();
        if (error != 0) {
            opened.problems.push_back(toUtf8(part.name) + ": error " + std::to_string(error));
            continue;
        }
        // A log recorded at 1000 bytes that has since grown to 1500 goes as 1000; one cut to 400
        // goes as 400.
        attachment.size = std::min<uint64_t>(static_cast<uint64_t>(size.QuadPart), part.recordedSize);
        opened.files.push_back(std::move(attachment));
    }
    return opened;
}

}  // namespace ZEFR
