// Refusal of work whose size, asked for by one input number, cannot fit in the
// memory the process may use: failing before the allocation keeps the process
// from swapping, from failing after long work or from being killed half-way.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// A bad_alloc that carries its message, so that the bindings' translation to
// MemoryError keeps the text naming the input.
class MemoryLimitError : public std::bad_alloc {
 public:
  explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The least of the bounds on the process's memory, and which bound it is.
struct MemoryCeiling {
  long double bytes = 0.0L;  // 0: no bound known
  char const* name = "";     // "physical memory", "the address-space limit", "the memory cgroup's limit"
};

// The smallest of the known bounds (a figure of 0 or less is none): physical
// memory, the soft address-space limit and the memory cgroup's limit; on a
// tie the earlier one is named.
MemoryCeiling smallest_memory_ceiling(long double physical, long double address_space, long double cgroup);

// A cgroup limit file's text (memory.max, memory.limit_in_bytes) in bytes:
// "max" or anything that is not a whole number is no limit, 0.
long double cgroup_limit_from_text(std::string_view text);

// The limit files that bound a process whose /proc/self/cgroup reads
// `proc_self_cgroup`: memory.max of its cgroup v2 ("0::/a/b") and of each
// ancestor, under /sys/fs/cgroup and under a hybrid system's
// /sys/fs/cgroup/unified, then memory.limit_in_bytes of its v1 memory cgroup
// and its ancestors. Files that do not exist on the system bound nothing.
std::vector<std::string> cgroup_limit_files(std::string_view proc_self_cgroup);

// Physical memory of the machine in bytes (pages times page size).
long double physical_memory_bytes();

// The bounds this process runs under, read from the system now.
MemoryCeiling memory_ceiling();

// Fails with MemoryLimitError when `bytes` exceed the memory ceiling; the
// message starts with `what`, which names the input that asked for them,
// followed by ": needs about <bytes> bytes, more than the <bytes> bytes of
// <the ceiling's name>".
void require_memory(long double bytes, std::string const& what);
// The same against a ceiling given.
void require_memory(long double bytes, std::string const& what, MemoryCeiling const& ceiling);

// Bytes of a list of `count` texts none longer than `longest` characters.
long double text_list_bytes(long double count, std::size_t longest);
// Bytes of a list of `count` sites whose kinds are no longer than `longest`.
long double site_list_bytes(long double count, std::size_t longest);

}  // namespace zel
