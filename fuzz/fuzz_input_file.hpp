// The readers take paths: hand each fuzz input to them through an anonymous
// in-memory file, so a run touches no disk and leaves nothing behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace zel::fuzz {

class InputFile {
 public:
  InputFile() : fd_(memfd_create("zel_fuzz_input", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  InputFile(InputFile const&) = delete;
  InputFile& operator=(InputFile const&) = delete;
  ~InputFile() { close(fd_); }

  // Replaces the file's content with the input and returns its path.
  std::string const& hold(uint8_t const* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    size_t written = 0;
    while (written < size) {
      ssize_t const n = pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
      if (n <= 0) std::abort();
      written += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// Feeds one input to a reader; a rejected input is a result, only crashes,
// leaks and undefined behaviour are faults.
template <class Reader>
int read_one_input(Reader const& read, uint8_t const* data, size_t size) {
  static InputFile file;
  try {
    (void)read(file.hold(data, size));
  } catch (std::exception const&) {
  }
  return 0;
}

}  // namespace zel::fuzz
