#pragma once
#include <cstdint>
#include <exception>

namespace velmor::lumo::exception {

// Root of every failure the foundation library reports. The throw site
// (LUMO_THROW) fills in file and line; they are informational only.
class Exception : public std::exception {
public:
    Exception() noexcept = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override;

    const char* what() const noexcept override;
    virtual int32_t GetErrorCode() const;

    uint32_t line = 0;
    const char* file = nullptr;
};

}  // namespace velmor::lumo::exception
