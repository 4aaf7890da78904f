#include "velmor/lumo/StringList.h"

#include <new>
#include <utility>

#include "velmor/lumo/SafeInteger.h"
#include "velmor/lumo/exception/BadAllocation.h"
#include "velmor/lumo/osdep/TaskMemory.h"

namespace velmor::lumo {

StringList::StringList(const StringList& other) {
    // Reserving first gives an exact fit and spares the appends from reallocating.
    reserve(other.size_);
    for (const String& value : other) {
        append(value);
    }
}

StringList::StringList(StringList&& other) noexcept
    : elements_(other.elements_), size_(other.size_), capacity_(other.capacity_) {
    other.elements_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

StringList& StringList::operator=(const StringList& other) {
    if (this != &other) {
        // The copy is finished before the swap, so a failure leaves this list unchanged. The old
        // elements go with the temporary.
        StringList copy(other);
        swap(copy);
    }
    return *this;
}

StringList& StringList::operator=(StringList&& other) noexcept {
    if (this != &other) {
        StringList taken(std::move(other));
        swap(taken);
    }
    return *this;
}

StringList::~StringList() {
    clear();
    osdep::freeTaskMemory(elements_);
}

void StringList::swap(StringList& other) noexcept {
    std::swap(elements_, other.elements_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

// Destroys the elements from last to first but keeps the block and its capacity for reuse.
void StringList::clear() noexcept {
    for (uint32_t i = size_; i > 0; --i) {
        elements_[i - 1].~String();
    }
    size_ = 0;
}

void StringList::reallocate(uint32_t newCapacity) {
    uint32_t bytes = SafeInteger::multiply(newCapacity, static_cast<uint32_t>(sizeof(String)));
    void* block = osdep::allocateTaskMemory(bytes);
    if (block == nullptr) {
        throw exception::BadAllocation();
    }
    String* moved = static_cast<String*>(block);
    for (uint32_t i = 0; i < size_; ++i) {
        new (moved + i) String(std::move(elements_[i]));
        elements_[i].~String();
    }
    osdep::freeTaskMemory(elements_);
    elements_ = moved;
    capacity_ = newCapacity;
}

void StringList::reserve(uint32_t count) {
    if (count > capacity_) {
        reallocate(count);
    }
}

void StringList::growIfFull() {
    if (size_ < capacity_) {
        return;
    }
    // Adding 1 gets an empty list started: capacities run 0, 1, 3, 7.
    uint32_t newCapacity =
        capacity_ >= 0x80000000u ? SafeInteger::add(capacity_, 1) : SafeInteger::add(SafeInteger::twice(capacity_), 1);
    reallocate(newCapacity);
}

void StringList::append(const String& value) {
    // Copy first: value may be an element of this list, which growing moves.
    String copy(value);
    append(std::move(copy));
}

void StringList::append(String&& value) {
    // Growing would destroy the element that value refers to, so its text is taken out first.
    // Appending element 0 of a full list of 3 puts the text in slot 3 and leaves slot 0 empty.
    if (size_ == capacity_ && &value >= elements_ && &value < elements_ + size_) {
        String taken(std::move(value));
        growIfFull();
        new (elements_ + size_) String(std::move(taken));
    } else {
        growIfFull();
        new (elements_ + size_) String(std::move(value));
    }
    // Counted last, so a failed growth never exposes an unbuilt slot.
    ++size_;
}

}  // namespace velmor::lumo
