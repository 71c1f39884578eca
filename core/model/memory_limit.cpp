/*
 * Finds the smallest bound on the memory this process may use and refuses work whose estimated
 * size exceeds it. The bounds are read fresh on each query: physical memory from sysconf, the soft
 * RLIMIT_AS, and the least limit among the cgroup files that /proc/self/cgroup leads to.
 * smallest_memory_ceiling picks among them, and require_memory throws MemoryLimitError naming the
 * input and the bound. text_list_bytes and site_list_bytes give the byte estimates that callers
 * compare.
 */
#include "core/model/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>

#include "core/model/number_text.hpp"
#include "core/model/records.hpp"

namespace zel {

namespace {

std::string file_text(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives empty text, which later reads as no cgroup lines or no
  // limit.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long double address_space_limit_bytes() {
  rlimit limit{};
  // A failed query or an unlimited soft limit gives 0, which smallest_memory_ceiling treats as no
  // bound.
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0.0L;
  return static_cast<long double>(limit.rlim_cur);
}

long double cgroup_limit_bytes() {
  long double least = 0.0L;
  // The cgroup and each of its ancestors can each cap memory, so the least positive figure binds.
  // For example, 4 GiB at the leaf and 2 GiB at a parent give 2 GiB. A file reading "max", or one
  // that does not exist, gives 0 and is passed over.
  for (std::string const& path : cgroup_limit_files(file_text("/proc/self/cgroup"))) {
    long double const limit = cgroup_limit_from_text(file_text(path));
    if (limit > 0.0L && (least == 0.0L || limit < least)) least = limit;
  }
  return least;
}

// The file `name` in the directory `path` (from the root "/") of the
// hierarchy mounted at `mount`, and in each of its ancestors.
void add_with_ancestors(std::vector<std::string>& files, std::string const& mount, std::string_view path,
                        char const* name) {
  // A path that does not start at the root, or climbs out of it, names no file here.
  if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) return;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Walks up one directory at a time and adds a file at each level. For mount "/sys/fs/cgroup",
  // path "/a/b" and name "memory.max", it adds "/sys/fs/cgroup/a/b/memory.max", then
  // ".../a/memory.max", then "/sys/fs/cgroup/memory.max". The root path "/" is trimmed to empty,
  // so it adds the mount's own file once.
  while (true) {
    files.push_back(mount + std::string(path) + "/" + name);
    if (path.empty()) return;
    path = path.substr(0, path.find_last_of('/'));
  }
}

}  // namespace

MemoryCeiling smallest_memory_ceiling(long double physical, long double address_space, long double cgroup) {
  MemoryCeiling ceiling;
  auto const take = [&ceiling](long double bytes, char const* name) {
    if (bytes > 0.0L && (ceiling.bytes == 0.0L || bytes < ceiling.bytes)) ceiling = {bytes, name};
  };
  // Example: physical 16 GiB, no address-space limit (0) and a cgroup limit of 8 GiB give 8 GiB,
  // named "the memory cgroup's limit".
  take(physical, "physical memory");
  take(address_space, "the address-space limit");
  take(cgroup, "the memory cgroup's limit");
  return ceiling;
}

long double cgroup_limit_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Nineteen digits already reach about 1e19 bytes, so longer text is read as no limit rather than
  // summed.
  if (text.empty() || text.size() > 19) return 0.0L;
  long double bytes = 0.0L;
  for (char const c : text) {
    // Any non-digit, such as in "max" or a sign, makes the whole text read as no limit.
    if (c < '0' || c > '9') return 0.0L;
    bytes = bytes * 10.0L + static_cast<long double>(c - '0');
  }
  return bytes;
}

std::vector<std::string> cgroup_limit_files(std::string_view proc_self_cgroup) {
  std::vector<std::string> files;
  std::string_view rest = proc_self_cgroup;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\n');
    std::string_view const line = rest.substr(0, end);
    // A last line without a newline is still read; a trailing newline ends the loop with nothing
    // left over.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "<id>:<controllers>:<path>"; v2 has id 0 and no controllers.
    std::size_t const first = line.find(':');
    std::size_t const second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // Lines with fewer than two colons name no cgroup and are skipped. Colons after the second one
    // stay part of the path.
    if (second == std::string_view::npos) continue;
    std::string_view const controllers = line.substr(first + 1, second - first - 1);
    std::string_view const path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // Both the pure v2 mount and a hybrid system's unified mount are tried, since only one of
      // them usually exists.
      add_with_ancestors(files, "/sys/fs/cgroup", path, "memory.max");
      add_with_ancestors(files, "/sys/fs/cgroup/unified", path, "memory.max");
    }
    // Commas around both sides make ",memory," match a whole controller name. For example,
    // "cpu,memory" becomes ",cpu,memory,", which matches.
    std::string const listed = "," + std::string(controllers) + ",";
    if (listed.find(",memory,") != std::string::npos) {
      add_with_ancestors(files, "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
    }
  }
  return files;
}

long double physical_memory_bytes() {
  long const pages = sysconf(_SC_PHYS_PAGES);
  long const page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot answer, and that is taken as no bound.
  if (pages <= 0 || page_size <= 0) return 0.0L;
  return static_cast<long double>(pages) * static_cast<long double>(page_size);
}

MemoryCeiling memory_ceiling() {
  return smallest_memory_ceiling(physical_memory_bytes(), address_space_limit_bytes(), cgroup_limit_bytes());
}

void require_memory(long double bytes, std::string const& what) {
  // Below this any machine that runs a search holds it; skipping the system
  // query keeps the check off the cost of small hot-path allocations.
  constexpr long double kAlwaysFits = 256.0L * 1024.0L * 1024.0L;
  if (bytes <= kAlwaysFits) return;
  require_memory(bytes, what, memory_ceiling());
}

void require_memory(long double bytes, std::string const& what, MemoryCeiling const& ceiling) {
  // An unknown ceiling refuses nothing.
  if (ceiling.bytes <= 0.0L || !(bytes > ceiling.bytes)) return;
  // The classic stream writes the figures with a decimal point whatever the locale. Precision 3 in
  // the default notation writes 5368709120 as "5.37e+09".
  std::ostringstream message = classic_stream();
  message << what << std::setprecision(3) << ": needs about " << static_cast<double>(bytes) << " bytes, more than the "
          << static_cast<double>(ceiling.bytes) << " bytes of " << ceiling.name;
  throw MemoryLimitError(message.str());
}

long double text_list_bytes(long double count, std::size_t longest) {
  // Texts of up to 15 characters live inside the string object itself.
  std::size_t const heap = longest > 15 ? longest + 1 : 0;
  return count * static_cast<long double>(sizeof(std::string) + heap);
}

long double site_list_bytes(long double count, std::size_t longest) {
  // Each site counts its fields other than the kind string, plus the kind's text estimated as in
  // text_list_bytes.
  return count * static_cast<long double>(sizeof(Site) - sizeof(std::string)) + text_list_bytes(count, longest);
}

}  // namespace zel
