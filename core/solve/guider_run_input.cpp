/*
 * Wraps the guider text reader into a run input that fills only its guide; the two-argument form
 * hands the reader a default-constructed poll.
 */
#include "core/solve/guider_run_input.hpp"

#include "core/adapter/guider_normalisation.hpp"

namespace zel::adapter {

zel::RunInput parse_guider_text_to_run_input(std::string const& guider_path, std::string const& base_dir) {
  // Lives only for this call, since the reader takes the poll by reference.
  CancelPoll idle;
  return parse_guider_text_to_run_input(guider_path, base_dir, idle);
}

zel::RunInput parse_guider_text_to_run_input(std::string const& guider_path, std::string const& base_dir,
                                             CancelPoll& poll) {
  zel::RunInput input;
  input.guide = parse_guider_text_to_guide_input(guider_path, base_dir, poll);
  return input;
}

}  // namespace zel::adapter
