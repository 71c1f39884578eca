#include "bindings/functions.hpp"

#include "bindings/search_functions.hpp"

namespace py = pybind11;

namespace zel::bindings {

// Table order; the argument names and defaults are part of each signature.
void register_functions(py::module_& m) {
  m.def("decode_candidate_assignment", &wrap_decode_candidate_assignment, py::arg("recipe"), py::arg("index"));
  m.def("decode_candidate_assignment_ld", &wrap_decode_candidate_assignment_ld, py::arg("recipe"),
        py::arg("index"));
  m.def("analyze_search_space", &wrap_analyze_search_space, py::arg("ready"));
}

}  // namespace zel::bindings
