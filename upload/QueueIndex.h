#pragma once
// The list of dump directories that may hold dumps waiting for upload, so a
// restarted server knows where to look: the folders of the uploader's own
// user's dumps, whose states lie beside them (other users' dumps are found
// in the uploader's private folder). A header line, then one UTF-8 path per
// line; an earlier version wrote no header and listed every dump's folder,
// other users' too.
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ZEFR {

class QueueIndex {
public:
    // An empty path keeps no list (nothing is picked up after a restart).
    explicit QueueIndex(std::wstring path);

    // The absolute directory paths listed in the file.
    std::vector<std::wstring> directories() const;
    // Whether the file was written by an earlier version (it has no header):
    // its folders may be other users'.
    bool writtenByEarlierVersion() const;
    // Appends a directory that is not listed yet.
    bool add(const std::wstring& directory);
    // Rewrites the list with just these directories.
    bool replace(const std::vector<std::wstring>& directories);

private:
    static std::wstring folded(const std::wstring& path);

    std::wstring path_;
    std::mutex lock_;
    std::set<std::wstring> listed_;
};

}  // namespace ZEFR
