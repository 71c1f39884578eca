// How the core's exceptions reach Python when their message is not UTF-8.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::bindings {

// Registers, for this module only, a translator for the C++ exceptions whose
// message is not valid UTF-8 (a path given as bytes, a name read from a
// file): the Python exception of the binding library's own mapping, its
// message decoded with backslash escapes for the bytes that are not UTF-8,
// instead of a UnicodeDecodeError. Every other exception keeps its
// translation.
void register_error_translation();

}  // namespace zel::bindings
