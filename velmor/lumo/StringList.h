#pragma once
#include <cstdint>

#include "velmor/lumo/String.h"

namespace velmor::lumo {

// Strings kept contiguously in one block of COM task memory. A full list
// grows from capacity n to 2n + 1 (n + 1 from 0x80000000 on), with guarded
// sizes. Elements may move when the list grows.
class StringList {
public:
    StringList() noexcept = default;
    StringList(const StringList& other);
    StringList(StringList&& other) noexcept;
    StringList& operator=(const StringList& other);
    StringList& operator=(StringList&& other) noexcept;
    ~StringList();

    void append(const String& value);
    void append(String&& value);

    uint32_t size() const noexcept { return size_; }
    uint32_t capacity() const noexcept { return capacity_; }
    bool isEmpty() const noexcept { return size_ == 0; }
    // Makes room for at least count elements.
    void reserve(uint32_t count);
    void clear() noexcept;

    // The index must be below the size.
    String& operator[](uint32_t index) noexcept { return elements_[index]; }
    const String& operator[](uint32_t index) const noexcept { return elements_[index]; }

    String* begin() noexcept { return elements_; }
    String* end() noexcept { return elements_ + size_; }
    const String* begin() const noexcept { return elements_; }
    const String* end() const noexcept { return elements_ + size_; }

    void swap(StringList& other) noexcept;

private:
    void reallocate(uint32_t newCapacity);
    void growIfFull();

    String* elements_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

}  // namespace velmor::lumo
