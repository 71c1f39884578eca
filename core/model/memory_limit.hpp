// Refusal of work whose size, asked for by one input number, cannot fit in the
// machine's physical memory: failing before the allocation keeps the process
// from swapping or being killed half-way.
#pragma once

#include <cstddef>
#include <new>
#include <string>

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

// Physical memory of the machine in bytes (pages times page size).
// Exported for the tests only.
long double physical_memory_bytes();

// Fails with MemoryLimitError when `bytes` exceed the physical memory; the
// message starts with `what`, which names the input that asked for them,
// followed by ": needs about <bytes> bytes, more than ...".
void require_memory(long double bytes, std::string const& what);

// Bytes of a list of `count` texts none longer than `longest` characters.
long double text_list_bytes(long double count, std::size_t longest);
// Bytes of a list of `count` sites whose kinds are no longer than `longest`.
long double site_list_bytes(long double count, std::size_t longest);

}  // namespace zel
