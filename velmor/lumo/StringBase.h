#pragma once
#include <cstdint>

namespace velmor::lumo {

// A counted, always NUL-terminated text in one block of COM task memory.
// Sizes are 32-bit and every size computation is guarded (SafeInteger), so a
// string never wraps around. Embedded NUL elements are allowed.
//
// The block holds capacity + 1 elements; the one after the last usable
// element is for the NUL. A string made by a constructor has capacity equal to
// its length. A moved-from string owns no block and reads as empty.
template <class CharT>
class StringBase {
public:
    using value_type = CharT;
    static constexpr uint32_t npos = 0xFFFFFFFF;

    StringBase();
    // A null pointer gives the empty string.
    StringBase(const CharT* text);
    StringBase(const CharT* text, uint32_t count);
    StringBase(const StringBase& other);
    StringBase(StringBase&& other) noexcept;
    StringBase& operator=(const StringBase& other);
    StringBase& operator=(StringBase&& other) noexcept;
    ~StringBase();

    uint32_t length() const noexcept { return static_cast<uint32_t>(end_ - begin_); }
    uint32_t capacity() const noexcept { return static_cast<uint32_t>(capacityEnd_ - begin_); }
    bool isEmpty() const noexcept { return end_ == begin_; }
    // Valid until the next change of the string.
    const CharT* text() const noexcept { return begin_ != nullptr ? begin_ : emptyText(); }
    const CharT* endPointer() const noexcept { return begin_ != nullptr ? end_ : emptyText(); }
    // The index must be below the length.
    CharT& operator[](uint32_t index) noexcept { return begin_[index]; }
    const CharT& operator[](uint32_t index) const noexcept { return begin_[index]; }

    // Index of the first element equal to ch at or after from; npos if none.
    uint32_t find(CharT ch, uint32_t from = 0) const noexcept;

    // A null pointer appends nothing.
    StringBase& append(const CharT* text);
    // Appending a string to itself doubles it.
    StringBase& append(const StringBase& other);
    StringBase& append(uint32_t count, CharT ch);
    // Replaces the text with count elements from text. A block that is too
    // small, or more than twice as large as needed, is resized to exactly fit.
    StringBase& assign(const CharT* text, uint32_t count);

    void swap(StringBase& other) noexcept;

protected:
    // Adopts a block from allocateBlock(capacity) holding length elements.
    StringBase(CharT* block, uint32_t length, uint32_t capacity) noexcept;

    // A block for capacity elements and the NUL; throws OutOfRange or std::bad_alloc.
    static CharT* allocateBlock(uint32_t capacity);
    static void freeBlock(CharT* block) noexcept;

private:
    static const CharT* emptyText() noexcept {
        static const CharT empty[1] = {};
        return empty;
    }
    // Makes room for the required length: twice that when it can be had,
    // else exactly that. The block may move.
    void grow(uint32_t required);
    void appendElements(const CharT* source, uint32_t count);

    CharT* begin_;
    CharT* end_;
    CharT* capacityEnd_;
};

template <class CharT>
void swap(StringBase<CharT>& a, StringBase<CharT>& b) noexcept {
    a.swap(b);
}

extern template class StringBase<char>;
extern template class StringBase<wchar_t>;

}  // namespace velmor::lumo
