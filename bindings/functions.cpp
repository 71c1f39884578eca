#include "bindings/functions.hpp"

namespace py = pybind11;

namespace zel::bindings {

void register_functions(py::module_& m) {
  (void)m;
}

}  // namespace zel::bindings
