/*
 * libFuzzer entry point that feeds each input to the guider text parser through the shared
 * in-memory file reader.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/adapter/guider_text.hpp"
#include "fuzz/fuzz_input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  return zel::fuzz::read_one_input(
      [](std::string const& path) { return zel::adapter::parse_guider_text_file(path); }, data, size);
}
