// The ready-file and POSCAR writers offered to Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/dict_conventions.hpp"
#include "core/guide/ready_file_writer.hpp"

namespace zel::bindings {

namespace py = pybind11;

// Every key optional, read in field order over the record's defaults.
zel::guide_steps::ReadyFileWriteOptions read_ready_file_write_options_dict(py::dict const& d, KeyPath const& at);

// The ready dictionary is read in full before any option key.
std::string wrap_write_ready_file_text(py::dict const& ready, py::dict const& options);
std::string wrap_write_poscar_text(py::dict const& ready);

}  // namespace zel::bindings
