#include "core/solve/search_space.hpp"

namespace zel::solve_steps {

SearchSpaceSummary analyze_search_space(ReadyModel const&) { return {}; }
FirstEnumeration analyze_first_enumeration(ReadyModel const&, SearchSpaceSummary const&) { return {}; }

}  // namespace zel::solve_steps
