#pragma once
#include <cstdlib>

namespace velmor::lumo::osdep {

// While alive, C-runtime calls on this thread that meet an invalid parameter
// (a bad time format, a result that does not fit) return their error instead
// of calling the process's invalid-parameter handler, which may end the
// process. Other threads are not affected; the previous handler of this
// thread comes back on destruction.
class QuietInvalidParameterScope {
public:
    QuietInvalidParameterScope() noexcept;
    ~QuietInvalidParameterScope();
    QuietInvalidParameterScope(const QuietInvalidParameterScope&) = delete;
    QuietInvalidParameterScope& operator=(const QuietInvalidParameterScope&) = delete;

private:
    _invalid_parameter_handler previous_;
};

}  // namespace velmor::lumo::osdep
