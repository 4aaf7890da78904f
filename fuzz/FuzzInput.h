// Takes a fuzz input apart: fixed-size values from the front, the rest as
// bytes. Reading past the end gives zeros, so every input is usable and a
// short one simply leaves the later values zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zefr_fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    template <class Value>
    Value take() {
        Value value{};
        const size_t count = sizeof(Value) < left() ? sizeof(Value) : left();
        if (count > 0) std::memcpy(&value, data_ + at_, count);
        at_ += count;
        return value;
    }

    // At most `limit` bytes, then what follows.
    std::vector<uint8_t> takeBytes(size_t limit) {
        const size_t count = limit < left() ? limit : left();
        std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + count);
        at_ += count;
        return bytes;
    }
    // A text whose length comes first as one byte.
    std::string takeShortText() { return takeText(take<uint8_t>()); }
    std::string takeText(size_t limit) {
        const std::vector<uint8_t> bytes = takeBytes(limit);
        return std::string(bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> rest() { return takeBytes(left()); }

    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace zefr_fuzz
