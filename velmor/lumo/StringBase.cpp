#include "velmor/lumo/StringBase.h"

#include <cstring>

#include "velmor/lumo/NumericCast.h"
#include "velmor/lumo/SafeInteger.h"
#include "velmor/lumo/exception/BadAllocation.h"
#include "velmor/lumo/exception/OutOfRange.h"
#include "velmor/lumo/osdep/TaskMemory.h"

namespace velmor::lumo {

namespace {

template <class CharT>
uint32_t textLength(const CharT* text) {
    const CharT* end = text;
    while (*end != CharT()) {
        ++end;
    }
    return NumericCast<uint32_t>(static_cast<uint64_t>(end - text));
}

// Bytes of a block for capacity elements plus the NUL, guarded in 32 bits.
template <class CharT>
uint32_t blockBytes(uint32_t capacity) {
    // With two-byte elements, capacity 5 needs (5 + 1) * 2 = 12 bytes. Either step throws
    // OutOfRange if it leaves 32 bits.
    return SafeInteger::multiply(SafeInteger::add(capacity, 1), static_cast<uint32_t>(sizeof(CharT)));
}

// Uses memmove because assign may shift a text within its own block. The zero check lets callers
// pass a null source with count 0.
template <class CharT>
void copyElements(CharT* destination, const CharT* source, uint32_t count) {
    if (count != 0) {
        std::memmove(destination, source, static_cast<size_t>(count) * sizeof(CharT));
    }
}

}  // namespace

template <class CharT>
CharT* StringBase<CharT>::allocateBlock(uint32_t capacity) {
    void* block = osdep::allocateTaskMemory(blockBytes<CharT>(capacity));
    if (block == nullptr) {
        throw exception::BadAllocation();
    }
    return static_cast<CharT*>(block);
}

template <class CharT>
void StringBase<CharT>::freeBlock(CharT* block) noexcept {
    osdep::freeTaskMemory(block);
}

// Takes ownership of the block. The length must not exceed the capacity, or the NUL would land
// outside it.
template <class CharT>
StringBase<CharT>::StringBase(CharT* block, uint32_t length, uint32_t capacity) noexcept
    : begin_(block), end_(block + length), capacityEnd_(block + capacity) {
    *end_ = CharT();
}

template <class CharT>
StringBase<CharT>::StringBase() : StringBase(allocateBlock(0), 0, 0) {}

template <class CharT>
StringBase<CharT>::StringBase(const CharT* text, uint32_t count) : StringBase(allocateBlock(count), count, count) {
    copyElements(begin_, text, count);
}

template <class CharT>
StringBase<CharT>::StringBase(const CharT* text) : StringBase(text, text != nullptr ? textLength(text) : 0) {}

template <class CharT>
StringBase<CharT>::StringBase(const StringBase& other) : StringBase(other.text(), other.length()) {}

// Nulling the source's pointers leaves this object as the sole owner; otherwise both destructors
// would free the same block.
template <class CharT>
StringBase<CharT>::StringBase(StringBase&& other) noexcept
    : begin_(other.begin_), end_(other.end_), capacityEnd_(other.capacityEnd_) {
    other.begin_ = other.end_ = other.capacityEnd_ = nullptr;
}

template <class CharT>
StringBase<CharT>& StringBase<CharT>::operator=(const StringBase& other) {
    // Self-assignment needs no check here, since assign recognizes the string's own text.
    return assign(other.text(), other.length());
}

template <class CharT>
StringBase<CharT>& StringBase<CharT>::operator=(StringBase&& other) noexcept {
    // Without this check, a self-move would free the block and then keep pointing to it.
    if (this != &other) {
        freeBlock(begin_);
        begin_ = other.begin_;
        end_ = other.end_;
        capacityEnd_ = other.capacityEnd_;
        other.begin_ = other.end_ = other.capacityEnd_ = nullptr;
    }
    return *this;
}

template <class CharT>
StringBase<CharT>::~StringBase() {
    freeBlock(begin_);
}

template <class CharT>
void StringBase<CharT>::swap(StringBase& other) noexcept {
    CharT* begin = begin_;
    CharT* end = end_;
    CharT* capacityEnd = capacityEnd_;
    begin_ = other.begin_;
    end_ = other.end_;
    capacityEnd_ = other.capacityEnd_;
    other.begin_ = begin;
    other.end_ = end;
    other.capacityEnd_ = capacityEnd;
}

// A start at or beyond the length skips the loop and gives npos, which also covers a moved-from
// string.
template <class CharT>
uint32_t StringBase<CharT>::find(CharT ch, uint32_t from) const noexcept {
    uint32_t count = length();
    for (uint32_t i = from; i < count; ++i) {
        if (begin_[i] == ch) {
            return i;
        }
    }
    return npos;
}

template <class CharT>
void StringBase<CharT>::grow(uint32_t required) {
    uint32_t oldLength = length();
    void* block = nullptr;
    uint32_t newCapacity = 0;
    try {
        newCapacity = SafeInteger::twice(required);
        block = osdep::reallocateTaskMemory(begin_, blockBytes<CharT>(newCapacity));
    } catch (const exception::OutOfRange&) {
        block = nullptr;
    }
    if (block == nullptr) {
        // Twice the length does not fit or is not available: take exactly enough.
        newCapacity = required;
        block = osdep::reallocateTaskMemory(begin_, blockBytes<CharT>(newCapacity));
        if (block == nullptr) {
            throw exception::BadAllocation();
        }
    }
    begin_ = static_cast<CharT*>(block);
    end_ = begin_ + oldLength;
    capacityEnd_ = begin_ + newCapacity;
    if (oldLength == 0) {
        *end_ = CharT();  // a fresh block from a moved-from string
    }
}

template <class CharT>
void StringBase<CharT>::appendElements(const CharT* source, uint32_t count) {
    // Leaving early also keeps a moved-from string from writing a NUL through its null end
    // pointer.
    if (count == 0) {
        return;
    }
    uint32_t oldLength = length();
    // Subtracting cannot wrap, because the length never exceeds the capacity; adding count to the
    // length could. Appending "abc" to itself at capacity 3 finds 0 free, grows for 6 elements,
    // and copies from offset 0 of the new block.
    if (capacity() - oldLength < count) {
        // The source may be this string's own text, which the reallocation
        // can move: keep its offset, not its address.
        bool fromSelf = begin_ != nullptr && source >= begin_ && source <= end_;
        size_t offset = fromSelf ? static_cast<size_t>(source - begin_) : 0;
        grow(SafeInteger::add(oldLength, count));
        if (fromSelf) {
            source = begin_ + offset;
        }
    }
    copyElements(end_, source, count);
    end_ += count;
    *end_ = CharT();
}

template <class CharT>
StringBase<CharT>& StringBase<CharT>::append(const CharT* text) {
    if (text != nullptr) {
        appendElements(text, textLength(text));
    }
    return *this;
}

template <class CharT>
StringBase<CharT>& StringBase<CharT>::append(const StringBase& other) {
    appendElements(other.begin_, other.length());
    return *this;
}

template <class CharT>
StringBase<CharT>& StringBase<CharT>::append(uint32_t count, CharT ch) {
    // With nothing to add, a moved-from string stays without a block and its null end pointer is
    // not written.
    if (count == 0) {
        return *this;
    }
    uint32_t oldLength = length();
    if (capacity() - oldLength < count) {
        grow(SafeInteger::add(oldLength, count));
    }
    for (uint32_t i = 0; i < count; ++i) {
        end_[i] = ch;
    }
    end_ += count;
    *end_ = CharT();
    return *this;
}

template <class CharT>
StringBase<CharT>& StringBase<CharT>::assign(const CharT* text, uint32_t count) {
    if (begin_ != nullptr && text >= begin_ && text <= end_) {
        // A part of this string's own text: it already lies in this block, so
        // move it to the front (a no-op when it is the whole text) and keep the block.
        uint32_t offset = static_cast<uint32_t>(text - begin_);
        uint32_t available = length() - offset;
        if (count > available) {
            count = available;
        }
        copyElements(begin_, text, count);
        end_ = begin_ + count;
        *end_ = CharT();
        return *this;
    }
    uint64_t wanted = count;
    if (begin_ == nullptr || wanted > capacity() || 2 * wanted < capacity()) {
        void* block = osdep::reallocateTaskMemory(begin_, blockBytes<CharT>(count));
        if (block == nullptr) {
            throw exception::BadAllocation();
        }
        begin_ = static_cast<CharT*>(block);
        capacityEnd_ = begin_ + count;
    }
    copyElements(begin_, text, count);
    end_ = begin_ + count;
    *end_ = CharT();
    return *this;
}

// The definitions above are visible only here, so another element type would need its own
// instantiation.
template class StringBase<char>;
template class StringBase<wchar_t>;

}  // namespace velmor::lumo
