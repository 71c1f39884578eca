/*
 * Reads an add-sites Monte Carlo solver text file in two phases over one line source. The first
 * phase looks only for the NAddKind count line. The second phase gathers the four scalar settings
 * and, once all four have been seen, reads each further line with another key as an added-kind
 * line until the declared count is reached. Blank lines and lines whose first non-blank character
 * is # are skipped in both phases. An absent count, or a count of zero or less, returns a result
 * without reading the rest of the file. Running out of lines before the count is met throws.
 */
#include "core/adapter/add_sites_spec.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "core/adapter/text_lines.hpp"
#include "core/model/fail.hpp"

namespace zel::adapter {
namespace {

bool is_blank_or_comment(std::string const& line) {
  std::string const trimmed = trim_whitespace(line);
  return trimmed.empty() || trimmed[0] == '#';
}

// True only when the prefix sits at position 0, because rfind starting at 0 cannot match any later
// position.
bool begins_with(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

// Layout: kind, count and oxidation, then groups of four (neighbour kind, oxidation change,
// minimum and maximum distance). For example, "Li 2 1.0 O -2 1.5 2.5" gives one neighbour rule.
AddedKindSpec read_added_kind_line(std::vector<std::string> const& tokens, std::string const& path,
                                   TextPlace const& place) {
  // Fewer than three tokens would leave tokens[2] out of range.
  if (tokens.size() < 3) fail("Malformed ADDEDKIND line in ", path);
  AddedKindSpec added;
  added.kind = tokens[0];
  added.n_added = read_int(tokens[1], place);
  added.oxidation = read_real(tokens[2], place, NumberUse::charge);
  // The tokens after the first three must split into whole groups of four. For example, six tokens
  // leave three over and fail.
  if ((tokens.size() - 3) % 4 != 0) fail("Malformed NEIGHBORKIND payload in ", path);
  for (std::size_t t = 3; t < tokens.size(); t += 4) {
    NeighborKindSpec rule;
    rule.kind = tokens[t];
    rule.doxidation = read_real(tokens[t + 1], place, NumberUse::charge);
    rule.dist_min = read_real(tokens[t + 2], place);
    rule.dist_max = read_real(tokens[t + 3], place);
    added.neighbor_kinds.push_back(rule);
  }
  return added;
}

}  // namespace

AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(std::string const& path) {
  CancelPoll idle;
  return parse_add_sites_monte_carlo_spec(path, idle);
}

AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(std::string const& path, CancelPoll& poll) {
  // Line by line: nothing after the last added kind is read, and a file
  // that is no text is refused at its first line (the kinds reach Python).
  TextLineSource source(path, poll, {"Solver text file", true});
  if (!source.opened()) fail("Could not open solver text file: ", path_text(path));

  AddSitesMonteCarloSpecFile result;
  std::string line;
  // Stops at the first count line. Earlier lines that neither are blank, nor are comments, nor
  // begin with NAddKind are ignored.
  while (!result.present && source.next(line)) {
    if (is_blank_or_comment(line)) continue;
    std::vector<std::string> const tokens = split_whitespace(line);
    if (!begins_with(tokens[0], "NAddKind")) continue;
    if (tokens.size() < 2) fail("Malformed NAddKind line in ", path);
    result.present = true;
    // The count comes from the last token, so "NAddKind 3" and "NAddKind = 3" both give 3.
    result.n_add_kind = read_int(tokens.back(), {path, source.line_number()});
  }
  // With no count line, or a count of zero or less, the spec keeps its defaults.
  if (!result.present || result.n_add_kind <= 0) return result;

  solve_steps::AddSitesMonteCarloSpec& spec = result.spec;
  bool meshes_read = false;
  bool min_distance_read = false;
  bool n_monte_carlo_read = false;
  bool monitor_index_read = false;
  while (source.next(line)) {
    if (is_blank_or_comment(line)) continue;
    TextPlace const place{path, source.line_number()};
    // The trim and the split share one set of blanks: an unskipped line has a token.
    std::vector<std::string> const tokens = split_whitespace(line);
    std::string const& key = tokens[0];
    if (key == "AddMeshes") {
      if (tokens.size() < 4) fail("Malformed AddMeshes line in ", path);
      // Only tokens 1 to 3 are read; any further tokens on the line are ignored.
      for (int k = 0; k < 3; ++k) spec.add_meshes[k] = read_real(tokens[1 + k], place);
      meshes_read = true;
    } else if (key == "MinDistanceBetweenAddedSites") {
      if (tokens.size() < 2) fail("Malformed MinDistanceBetweenAddedSites line in ", path);
      spec.min_distance_between_added_sites = read_real(tokens[1], place);
      min_distance_read = true;
    } else if (key == "NMonteCarlo") {
      if (tokens.size() < 2) fail("Malformed NMonteCarlo line in ", path);
      spec.n_monte_carlo = read_int(tokens[1], place);
      n_monte_carlo_read = true;
    } else if (key == "MonteCarloMonitorIndex") {
      if (tokens.size() < 2) fail("Malformed MonteCarloMonitorIndex line in ", path);
      spec.monte_carlo_monitor_index = read_int(tokens[1], place);
      monitor_index_read = true;
    } else if (meshes_read && min_distance_read && n_monte_carlo_read && monitor_index_read) {
      spec.added_kinds.push_back(read_added_kind_line(tokens, path, place));
      // For example, NAddKind 2 returns right after the second kind line.
      if (static_cast<int>(spec.added_kinds.size()) == result.n_add_kind) return result;
    }
  }
  // Reached only when the lines run out before the count is met. Missing settings are reported
  // ahead of a short kind list.
  if (!(meshes_read && min_distance_read && n_monte_carlo_read && monitor_index_read)) {
    fail("Missing add-sites Monte Carlo scalar fields in ", path);
  }
  fail("ADDEDKIND count does not match NAddKind in ", path);
}

}  // namespace zel::adapter
