#pragma once
#include <new>

namespace velmor::lumo::exception {

// What the library throws when task memory runs out: a std::bad_alloc whose
// text is "bad allocation" with every standard library.
class BadAllocation : public std::bad_alloc {
public:
    BadAllocation() noexcept = default;
    BadAllocation(const BadAllocation&) noexcept = default;
    BadAllocation& operator=(const BadAllocation&) noexcept = default;
    ~BadAllocation() override;

    const char* what() const noexcept override;
};

}  // namespace velmor::lumo::exception
