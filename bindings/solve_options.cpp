/*
 * Turns the solve options dictionary into a SolveOptions record and builds the Python-backed hooks
 * that the solve calls back into. parse_solve_options lays the keys over the record's defaults and
 * derives the enumeration stride from the running-index delta. It also wraps a progress callable
 * in PythonProgressCallback, which holds the callable through SharedPythonObject so the solve can
 * copy the hook without the interpreter lock. Each hook takes the lock only while it runs, and
 * each turns a pending signal into error_already_set, which unwinds the solve.
 */
#include "bindings/solve_options.hpp"

#include <memory>
#include <utility>

#include "bindings/dict_conventions.hpp"
#include "bindings/structure_dicts.hpp"

namespace zel::bindings {

namespace {

// The solve copies its hooks while the interpreter lock is released, so the
// callable is shared through a plain shared_ptr: copies never touch a Python
// reference count, and the last copy drops the reference under the lock.
class SharedPythonObject {
 public:
  // The deleter takes the interpreter lock before deleting, because dropping the last Python
  // reference can run Python code; counting the shared_ptr copies needs no lock.
  explicit SharedPythonObject(py::object object)
      : object_(new py::object(std::move(object)), [](py::object* held) {
          py::gil_scoped_acquire gil;
          delete held;
        }) {}

  // Only a reference is handed out, so calling the object still needs the lock, which operator()
  // takes first.
  py::object const& get() const { return *object_; }

 private:
  std::shared_ptr<py::object> object_;
};

// Runs with the lock taken for its duration; Python exceptions leave as
// error_already_set and unwind the solve unchanged.
class PythonProgressCallback {
 public:
  explicit PythonProgressCallback(py::object callable) : callable_(std::move(callable)) {}

  // The lock is held across the dictionary build, the call and the signal check, because building
  // the event dictionary already creates Python objects.
  void operator()(zel::SolveProgressEvent const& event) const {
    py::gil_scoped_acquire gil;
    callable_.get()(solve_progress_event_to_dict(event));
    // Signals are checked after a normal return, so a Ctrl-C pressed during the solve surfaces at
    // the next progress event even if the callable ignores it.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  SharedPythonObject callable_;
};

}  // namespace

zel::SolveOptions parse_solve_options(py::dict const& d, KeyPath const& at) {
  zel::SolveOptions o;
  read_optional_key(d, "verbose", o.verbose, at);
  read_optional_key(d, "create_recipe_strict_mode", o.create_recipe_strict_mode, at);
  read_optional_key(d, "print_stablest_unstablest", o.print_stablest_unstablest, at);
  // delta_given records whether the caller set the key at all, so a delta left at its default can
  // be told apart from one that was passed explicitly.
  bool const delta_given = read_optional_key(d, "running_index_delta", o.running_index_delta, at);
  read_optional_key(d, "running_index_monitor", o.running_index_monitor, at);
  read_optional_key(d, "local_enumeration_offset", o.local_enumeration_offset, at);
  read_optional_key(d, "local_enumeration_limit", o.local_enumeration_limit, at);
  read_optional_key(d, "local_enumeration_max_chunks", o.local_enumeration_max_chunks, at);

  // A negative delta is a time budget whose walk starts at stride 1, so the
  // stride key is not even looked at. Otherwise a delta given on its own
  // doubles as the stride; the default delta never does.
  o.local_enumeration_stride = 1;
  // For a negative delta this block is skipped, so the stride stays 1 and any stride key is never
  // read or checked.
  if (o.running_index_delta >= 0) {
    bool const stride_given = read_optional_key(d, "local_enumeration_stride", o.local_enumeration_stride, at);
    // For {"running_index_delta": 5} alone the stride becomes 5. Adding
    // "local_enumeration_stride": 3 keeps 3, a delta of 1 leaves the stride at 1, and an omitted
    // delta never copies its default.
    if (o.running_index_delta > 1 && !stride_given && delta_given && o.local_enumeration_stride == 1) {
      o.local_enumeration_stride = static_cast<decltype(o.local_enumeration_stride)>(o.running_index_delta);
    }
  }

  read_optional_key(d, "enumeration_exhaust_all", o.enumeration_exhaust_all, at);
  read_optional_key(d, "enumeration_save_memory", o.enumeration_save_memory, at);
  read_optional_key(d, "mpi_adaptive_stride_sync", o.mpi_adaptive_stride_sync, at);
  read_optional_key(d, "mpi_dynamic_chunking", o.mpi_dynamic_chunking, at);
  read_optional_key(d, "mpi_chunk_min", o.mpi_chunk_min, at);
  read_optional_key(d, "mpi_chunk_max", o.mpi_chunk_max, at);
  read_optional_key(d, "mpi_scheduler_heartbeat", o.mpi_scheduler_heartbeat, at);
  read_optional_key(d, "adaptive_stride_override_9", o.adaptive_stride_override_9, at);
  read_optional_key(d, "adaptive_stride_override_19", o.adaptive_stride_override_19, at);
  read_optional_key(d, "adaptive_stride_scale_secondary", o.adaptive_stride_scale_secondary, at);
  read_optional_key(d, "swap", o.swap, at);
  read_optional_key(d, "max_swap", o.max_swap, at);
  // The loop flag starts from "swap" and is read afterwards so an explicit key wins: {"swap":
  // true} alone enables the loop, and adding "swap_loop_enabled": false turns it off.
  o.swap_loop_enabled = o.swap;
  read_optional_key(d, "swap_loop_enabled", o.swap_loop_enabled, at);
  read_optional_key(d, "swap_loop_mode", o.swap_loop_mode, at);
  read_optional_key(d, "swap_loop_seed_source", o.swap_loop_seed_source, at);
  // Read only when present, so an absent key keeps the record's default site list rather than an
  // empty one.
  if (d.contains("swap_loop_starting_sites")) {
    o.swap_loop_starting_sites = read_site_list(d["swap_loop_starting_sites"], at.key("swap_loop_starting_sites"));
  }
  read_optional_key(d, "progress_include_best_structure", o.progress_include_best_structure, at);
  read_optional_key(d, "restart_recipe_filename", o.restart_recipe_filename, at);
  if (d.contains("progress_callback")) {
    py::object callable = d["progress_callback"];
    // A None callback counts as no callback, and no progress hook is installed.
    if (!callable.is_none()) {
      // Checked here so that a non-callable fails while the options are read, with its key path,
      // rather than at the first progress event inside the search.
      if (PyCallable_Check(callable.ptr()) == 0) {
        fail_at(at.key("progress_callback"), "progress_callback must be callable");
      }
      o.progress_callback = PythonProgressCallback(std::move(callable));
    }
  }
  return o;
}

// Called from the progress hook with the lock already held. best_structure is converted even when
// best_structure_present is false, so a reader must check the flag.
py::dict solve_progress_event_to_dict(zel::SolveProgressEvent const& event) {
  py::dict d;
  d["stage"] = py::str(event.stage);
  d["rank"] = py::int_(event.rank);
  d["world_size"] = py::int_(event.world_size);
  d["processed_chunks"] = py::int_(event.processed_chunks);
  d["processed_candidates"] = py::int_(event.processed_candidates);
  d["next_offset"] = py::int_(event.next_offset);
  d["available_count"] = py::int_(event.available_count);
  d["has_more"] = py::bool_(event.has_more);
  d["local_e_min"] = real_to_float(event.local_e_min);
  d["local_e_max"] = real_to_float(event.local_e_max);
  d["monitoring_index"] = py::int_(event.monitoring_index);
  d["adaptive_stride"] = py::int_(event.adaptive_stride);
  d["active_stride"] = py::int_(event.active_stride);
  d["secondary_recipe_index"] = py::int_(event.secondary_recipe_index);
  d["secondary_index"] = py::int_(event.secondary_index);
  d["secondary_jobsize"] = py::int_(event.secondary_jobsize);
  d["elapsed_sec"] = real_to_float(event.elapsed_sec);
  d["best_structure"] = structure_to_dict(event.best_structure);
  d["best_structure_present"] = py::bool_(event.best_structure_present);
  return d;
}

// The callback itself always returns false; the only way it ends a run is by throwing the
// exception of a signal handler.
std::function<bool()> make_python_cancel_callback() {
  return [] {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return false;
  };
}

}  // namespace zel::bindings
