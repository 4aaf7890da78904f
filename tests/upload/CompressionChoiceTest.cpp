// The uploader compresses a dump only where it pays: when a sample of it
// shrinks, when the raw dump is over the service's limit, or when the command
// line forces it; never for a service that reads no gzip part.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"
#include "upload/CompressionChoice.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR;
using velmor::lumo::osdep::UniqueHandle;

namespace {

enum class Content { Random, DumpLike, Empty, RandomWithDumpLikeStart };

// Bytes of the kind: random ones do not deflate; "dump-like" ones are
// records with small numbers and long runs of zeros, as a minidump's are.
std::vector<unsigned char> bytesOf(Content content, size_t size) {
    std::vector<unsigned char> bytes(content == Content::Empty ? 0 : size);
    std::mt19937 random(7);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(random());
    if (content == Content::DumpLike || content == Content::RandomWithDumpLikeStart) {
        const size_t end = content == Content::DumpLike ? bytes.size() : 64 * 1024;
        for (size_t i = 0; i < end; ++i) bytes[i] = i % 64 < 8 ? static_cast<unsigned char>(i / 64 % 7) : 0;
    }
    return bytes;
}

class CompressionChoiceTest : public ::testing::Test {
protected:
    // A file of those bytes, open for reading as the sender opens a dump.
    UniqueHandle fileOf(const std::vector<unsigned char>& bytes) {
        const std::wstring path = folder.path() + L"\\" + std::to_wstring(++files) + L".dmp";
        {
            UniqueHandle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
            DWORD written = 0;
            EXPECT_TRUE(out && (bytes.empty() || WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                                           &written, nullptr)));
        }
        return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    }

    zefr_test::TemporaryDirectory folder;
    int files = 0;
};

struct ChoiceCase {
    const char* what;
    Content content;
    size_t size;
    GzipRule rule;
    uint64_t maxBodyBytes;
    bool gzip;
    const char* why;
};

TEST_F(CompressionChoiceTest, CompressesOnlyWhereItPays) {
    const ChoiceCase cases[] = {
        {"a dump that does not shrink goes raw", Content::Random, 600000, GzipRule::WhenItPays, 20000000, false,
         "raw: a sample of it deflates to 100%"},
        {"a dump that shrinks is compressed", Content::DumpLike, 600000, GzipRule::WhenItPays, 20000000, true,
         "gzip: a sample of it deflates to"},
        {"the sample is spread over the dump, not its start alone", Content::RandomWithDumpLikeStart, 2000000,
         GzipRule::WhenItPays, 0, false, "raw: a sample of it deflates to"},
        {"a small dump is sampled whole", Content::DumpLike, 5000, GzipRule::WhenItPays, 0, true, "gzip: a sample"},
        {"an empty dump goes raw", Content::Empty, 0, GzipRule::WhenItPays, 0, false,
         "raw: a sample of it deflates to 100%"},
        {"over the service's limit it is always compressed", Content::Random, 600000, GzipRule::WhenItPays, 500000,
         true, "gzip: the raw dump is over the service's limit of 500000 bytes"},
        {"--upload-compression gzip forces it", Content::Random, 600000, GzipRule::Always, 20000000, true,
         "gzip: --upload-compression gzip"},
        {"a service without gzip gets the plain dump", Content::DumpLike, 600000, GzipRule::Never, 500000, false,
         "raw: the service is sent the plain dump"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueHandle file = fileOf(bytesOf(c.content, c.size));
        ASSERT_TRUE(file);
        const CompressionChoice choice = chooseCompression(file.get(), c.size, c.rule, c.maxBodyBytes);
        EXPECT_EQ(choice.gzip, c.gzip) << choice.why;
        EXPECT_EQ(choice.why.rfind(c.why, 0), 0u) << choice.why;
        // The sender reads the dump from its start afterwards.
        LARGE_INTEGER none = {}, at = {};
        ASSERT_TRUE(SetFilePointerEx(file.get(), none, &at, FILE_CURRENT));
        EXPECT_EQ(at.QuadPart, 0);
    }
}

TEST_F(CompressionChoiceTest, TheSampleRatioTellsHowMuchIsLeft) {
    UniqueHandle random = fileOf(bytesOf(Content::Random, 1000000));
    UniqueHandle dumpLike = fileOf(bytesOf(Content::DumpLike, 1000000));
    const double randomRatio = sampleCompressionRatio(random.get(), 1000000);
    const double dumpRatio = sampleCompressionRatio(dumpLike.get(), 1000000);
    EXPECT_GT(randomRatio, 0.99);
    EXPECT_LT(dumpRatio, 0.2);
    // A handle that reads nothing gives no sample.
    EXPECT_EQ(sampleCompressionRatio(INVALID_HANDLE_VALUE, 1000), 1.0);
}

}  // namespace
