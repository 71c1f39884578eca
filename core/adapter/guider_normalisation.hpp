// Turning a guider text into a guide input: the POSCAR file of the first
// recipe line becomes the structure and the target fractions become counts.
#pragma once

#include <string>

#include "core/adapter/guider_text.hpp"
#include "core/model/guide_records.hpp"

namespace zel::adapter {

// Only the first recipe line is used. Its POSCAR file is base_dir joined with
// its file name (an absolute name or an empty base_dir leaves the name as it
// is); the structure's title becomes the line's output prefix. Each target
// count is llroundl(n_target_sites * fraction), unchecked against the total.
// Throws "normalize_guider_text requires at least one recipe line" and
// refuses a recipe whose source kind no site of the structure holds; errors
// of the POSCAR reader pass through.
// Outside this file only the tests call it.
// `poll` is asked while the POSCAR file is read.
zel::GuideInput normalize_guider_text(GuiderTextIntermediate const& intermediate, std::string const& base_dir);
zel::GuideInput normalize_guider_text(GuiderTextIntermediate const& intermediate, std::string const& base_dir,
                                      CancelPoll& poll);

// Reads the guider text file and normalises it; an empty base_dir stands for
// the guider file's own directory.
zel::GuideInput parse_guider_text_to_guide_input(std::string const& guider_path, std::string const& base_dir);
zel::GuideInput parse_guider_text_to_guide_input(std::string const& guider_path, std::string const& base_dir,
                                                 CancelPoll& poll);

}  // namespace zel::adapter
