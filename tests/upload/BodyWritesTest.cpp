// A multipart body goes to WinHTTP in a few large writes of nearly one size:
// the reader gives its exact bytes across the framing and the files whatever
// the piece size, the plan never leaves a small last write, and the limit
// keeps each write within its send bound on a link just fast enough for the
// whole attempt.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"
#include "upload/HttpPoster.h"
#include "upload/MultipartBody.h"
#include "velmor/lumo/osdep/UniqueHandle.h"

using namespace ZEFR;
using velmor::lumo::osdep::UniqueHandle;

namespace {

std::string bytesOf(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17) % 251);
    return bytes;
}

class BodyReaderTest : public ::testing::Test {
protected:
    // A file of those bytes, open for reading from its start.
    UniqueHandle fileOf(const std::string& bytes) {
        const std::wstring path = folder.file(std::to_wstring(++files) + L".bin");
        {
            UniqueHandle out(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
            DWORD written = 0;
            EXPECT_TRUE(out && (bytes.empty() || WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                                           &written, nullptr)));
        }
        return UniqueHandle(
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    }

    zefr_test::TemporaryDirectory folder{L"zefr-body"};
    int files = 0;
};

// The body as a whole, built from its framing and the files' bytes.
std::string expectedBody(const MultipartBody& body, const std::vector<std::string>& contents) {
    std::string all;
    for (size_t i = 0; i < body.files().size(); ++i) all += body.files()[i].before + contents[i];
    return all + body.tail();
}

struct ReadCase {
    const char* what;
    size_t dumpSize;
    std::vector<size_t> attachmentSizes;
    size_t pieceSize;
};

TEST_F(BodyReaderTest, GivesTheWholeBodyInItsOrderWhateverThePieceSize) {
    const ReadCase cases[] = {
        {"a byte at a time", 300, {40, 0, 7}, 1},
        {"pieces that end inside the framing", 1000, {500}, 37},
        {"pieces larger than each part", 5000, {3000, 2000}, 4096},
        {"the whole body in one piece", 200000, {70000}, 1024 * 1024},
        {"an empty dump", 0, {}, 64},
        {"pieces of the writes' sizes", 600000, {}, 150043},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> contents = {bytesOf(c.dumpSize, 1)};
        std::vector<FilePartFrame> frames;
        for (size_t i = 0; i < c.attachmentSizes.size(); ++i) {
            contents.push_back(bytesOf(c.attachmentSizes[i], static_cast<unsigned>(i + 2)));
            frames.push_back(FilePartFrame{"attachment", "log-" + std::to_string(i) + ".txt", c.attachmentSizes[i]});
        }
        std::vector<UniqueHandle> owned;
        std::vector<HANDLE> handles;
        for (const std::string& content : contents) {
            owned.push_back(fileOf(content));
            ASSERT_TRUE(owned.back());
            handles.push_back(owned.back().get());
        }
        const MultipartBody body({FormPart{"sentry[release]", "1.0"}}, "a.dmp", c.dumpSize, frames);
        MultipartBodyReader reader(body, handles);
        EXPECT_EQ(reader.left(), body.contentLength());
        std::string read;
        std::vector<char> piece(c.pieceSize);
        while (reader.left() > 0) {
            size_t got = 0;
            DWORD error = 0;
            ASSERT_TRUE(reader.read(piece.data(), piece.size(), &got, &error)) << "error " << error;
            ASSERT_EQ(got, std::min<uint64_t>(piece.size(), body.contentLength() - read.size()));
            read.append(piece.data(), got);
        }
        EXPECT_EQ(read.size(), body.contentLength());
        EXPECT_TRUE(read == expectedBody(body, contents)) << "the bytes read differ from the body";
    }
}

TEST_F(BodyReaderTest, RefusesAFileThatEndsBeforeItsPart) {
    UniqueHandle dump = fileOf(bytesOf(100, 1));
    ASSERT_TRUE(dump);
    const MultipartBody body(FormParts(), "a.dmp", 1000);
    MultipartBodyReader reader(body, {dump.get()});
    std::vector<char> piece(4096);
    size_t got = 0;
    DWORD error = 0;
    EXPECT_FALSE(reader.read(piece.data(), piece.size(), &got, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_HANDLE_EOF));
}

TEST_F(BodyReaderTest, RefusesHandlesThatDoNotMatchTheFiles) {
    const MultipartBody body(FormParts(), "a.dmp", 10, {FilePartFrame{"attachment", "b.txt", 10}});
    UniqueHandle dump = fileOf(bytesOf(10, 1));
    MultipartBodyReader reader(body, {dump.get()});
    std::vector<char> piece(64);
    size_t got = 0;
    DWORD error = 0;
    EXPECT_FALSE(reader.read(piece.data(), piece.size(), &got, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

struct PlanCase {
    uint64_t length;
    size_t limit;
};

// The writes that nextWriteSize makes of a body.
std::vector<size_t> writesOf(uint64_t length, size_t limit) {
    std::vector<size_t> writes;
    for (uint64_t left = length; left > 0 && writes.size() <= length;) {
        writes.push_back(nextWriteSize(left, limit));
        if (writes.back() == 0) break;
        left -= writes.back();
    }
    return writes;
}

TEST(BodyWritePlan, SplitsTheBodyEvenlyWithinTheLimit) {
    const PlanCase cases[] = {
        {600175, 150043},
        {600175, 262144},
        {600175, 1024 * 1024},
        {196609, 196608},
        {131072 * 3, 131072},
        {1, 131072},
        {10000001, 1048576},
        {7, 2},
        {65536 * 9 + 10176 + 175, 65536},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", limit " + std::to_string(c.limit));
        const std::vector<size_t> writes = writesOf(c.length, c.limit);
        uint64_t total = 0;
        for (size_t size : writes) total += size;
        EXPECT_EQ(total, c.length);
        EXPECT_EQ(writes.size(), (c.length + c.limit - 1) / c.limit) << "more writes than the limit needs";
        const auto [smallest, largest] = std::minmax_element(writes.begin(), writes.end());
        EXPECT_LE(*largest, c.limit);
        // No small remainder after large writes.
        EXPECT_LE(*largest - *smallest, 1u);
    }
    EXPECT_EQ(nextWriteSize(0, 131072), 0u);
}

TEST(BodyWritePlan, EachWriteEndsWithinItsBoundOnALinkFastEnoughForTheAttempt) {
    HttpTimeouts timeouts;  // a send bound of 30 s within an attempt of 120 s
    // A quarter of the body: what such a link sends in 30 s.
    EXPECT_EQ(bodyWriteLimit(600175, timeouts), 150043u);
    // Never below the floor that keeps writes large, nor above the buffer's
    // ceiling.
    EXPECT_EQ(bodyWriteLimit(1000, timeouts), 128u * 1024);
    EXPECT_EQ(bodyWriteLimit(0xFFFFFFFFull, timeouts), 1024u * 1024);
    // A send bound as long as the attempt: the whole body is one write
    // where the buffer holds it.
    timeouts.sendMs = timeouts.attemptMs;
    EXPECT_EQ(bodyWriteLimit(600175, timeouts), 600175u);
    // Bounds of zero or below are taken as 1 ms, never divided by.
    timeouts.sendMs = 0;
    timeouts.attemptMs = 0;
    EXPECT_EQ(bodyWriteLimit(600175, timeouts), 600175u);
}

}  // namespace
