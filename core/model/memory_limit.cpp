#include "core/model/memory_limit.hpp"

#include <unistd.h>

#include <iomanip>
#include <sstream>

#include "core/model/number_text.hpp"
#include "core/model/records.hpp"

namespace zel {

long double physical_memory_bytes() {
  long const pages = sysconf(_SC_PHYS_PAGES);
  long const page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0.0L;
  return static_cast<long double>(pages) * static_cast<long double>(page_size);
}

void require_memory(long double bytes, std::string const& what) {
  // Below this any machine that runs a search holds it; skipping the system
  // query keeps the check off the cost of small hot-path allocations.
  constexpr long double kAlwaysFits = 256.0L * 1024.0L * 1024.0L;
  if (bytes <= kAlwaysFits) return;
  long double const physical = physical_memory_bytes();
  // An unknown physical size refuses nothing.
  if (physical <= 0.0L || !(bytes > physical)) return;
  std::ostringstream message = classic_stream();
  message << what << std::setprecision(3) << ": needs about " << static_cast<double>(bytes) << " bytes, more than the "
          << static_cast<double>(physical) << " bytes of physical memory";
  throw MemoryLimitError(message.str());
}

long double text_list_bytes(long double count, std::size_t longest) {
  // Texts of up to 15 characters live inside the string object itself.
  std::size_t const heap = longest > 15 ? longest + 1 : 0;
  return count * static_cast<long double>(sizeof(std::string) + heap);
}

long double site_list_bytes(long double count, std::size_t longest) {
  return count * static_cast<long double>(sizeof(Site) - sizeof(std::string)) + text_list_bytes(count, longest);
}

}  // namespace zel
