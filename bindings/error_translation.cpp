/*
 * Gives a C++ exception whose message is not valid UTF-8 a Python exception instead of a decode
 * failure: the translator rethrows anything it leaves alone, which passes it on to the next
 * translator, and otherwise sets the Python error itself, of the class python_class_of picks, with
 * the message decoded using backslash escapes.
 */
#include "bindings/error_translation.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace zel::bindings {

namespace py = pybind11;

namespace {

// The class the binding library's default translation gives the exception.
PyObject* python_class_of(std::exception const& e) {
  if (dynamic_cast<std::bad_alloc const*>(&e) != nullptr) return PyExc_MemoryError;
  if (dynamic_cast<std::out_of_range const*>(&e) != nullptr) return PyExc_IndexError;
  if (dynamic_cast<std::overflow_error const*>(&e) != nullptr) return PyExc_OverflowError;
  if (dynamic_cast<std::domain_error const*>(&e) != nullptr ||
      dynamic_cast<std::invalid_argument const*>(&e) != nullptr ||
      dynamic_cast<std::length_error const*>(&e) != nullptr || dynamic_cast<std::range_error const*>(&e) != nullptr) {
    return PyExc_ValueError;
  }
  // Any other exception, such as a plain std::runtime_error, becomes RuntimeError.
  return PyExc_RuntimeError;
}

bool is_utf8(char const* text, Py_ssize_t size) {
  PyObject* const decoded = PyUnicode_DecodeUTF8(text, size, nullptr);
  if (decoded == nullptr) {
    // The failed decode leaves a pending UnicodeDecodeError; clearing it keeps that error from
    // reaching the caller.
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

void translate_undecodable_message(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (py::error_already_set const&) {
    throw;  // a Python exception already
  } catch (py::builtin_exception const&) {
    throw;  // the binding library's own, with its own texts
  } catch (std::exception const& e) {
    char const* const text = e.what();
    auto const size = static_cast<Py_ssize_t>(std::strlen(text));
    // A valid message is rethrown so that the library's default translation handles it.
    if (is_utf8(text, size)) throw;
    PyObject* const message = PyUnicode_DecodeUTF8(text, size, "backslashreplace");
    if (message == nullptr) throw;
    // Setting the error and returning normally marks the exception as translated.
    PyErr_SetObject(python_class_of(e), message);
    Py_DECREF(message);
  }
}

}  // namespace

void register_error_translation() { py::register_local_exception_translator(translate_undecodable_message); }

}  // namespace zel::bindings
