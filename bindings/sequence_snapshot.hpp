// A list argument read from one snapshot of its items, so that what the
// object says of its length sizes no allocation.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

namespace zel::bindings {

template <typename T>
struct SequenceSnapshot {
  std::vector<T> values;
};

}  // namespace zel::bindings

namespace pybind11::detail {

// Takes what the plain vector conversion takes, under the same signature
// text, but converts a tuple of the items: a list (or list subclass) is
// copied by its real item count, not by its __len__.
template <typename T>
struct type_caster<zel::bindings::SequenceSnapshot<T>> {
  using vector_caster = make_caster<std::vector<T>>;
  PYBIND11_TYPE_CASTER(zel::bindings::SequenceSnapshot<T>, vector_caster::name);

  bool load(handle src, bool convert) {
    if (!PyList_Check(src.ptr())) return load_items(src, convert);
    object const items = reinterpret_steal<object>(PyList_AsTuple(src.ptr()));
    if (!items) throw error_already_set();
    return load_items(items, convert);
  }

  static handle cast(zel::bindings::SequenceSnapshot<T> const& src, return_value_policy policy, handle parent) {
    return vector_caster::cast(src.values, policy, parent);
  }

 private:
  bool load_items(handle items, bool convert) {
    vector_caster caster;
    if (!caster.load(items, convert)) return false;
    value.values = cast_op<std::vector<T>&&>(std::move(caster));
    return true;
  }
};

}  // namespace pybind11::detail
