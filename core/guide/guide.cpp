#include "core/guide/guide.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/guide/added_ions.hpp"
#include "core/guide/image_factor.hpp"
#include "core/guide/recipe_allocation.hpp"
#include "core/guide/supercell_expansion.hpp"
#include "core/model/cancel_poll.hpp"
#include "core/model/cell_coordinates.hpp"
#include "core/model/fail.hpp"
#include "core/model/number_text.hpp"
#include "core/model/site_coincidence.hpp"

namespace zel {

namespace {

using guide_steps::AllocatedCellIon;

long double charge_of(ChargeMap const& charges, std::string const& kind) {
  for (auto const& [k, oxidation] : charges.values) {
    if (k == kind) return oxidation;
  }
  return 0.0L;
}

void append_lines(std::vector<std::string>& to, std::vector<std::string> const& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

int to_int_or_fail(std::int64_t value, char const* what) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    fail("guide: ", what, " ", value, " does not fit a 32-bit count");
  }
  return static_cast<int>(value);
}

struct Expansion {
  std::array<int, 3> r{1, 1, 1};
  std::vector<std::string> log;
};

Expansion choose_expansion(GuideInput const& input) {
  Expansion out;
  int const n_sites = static_cast<int>(input.structure.sites.size());
  if (input.supercell_expansion_given) {
    out.r = input.supercell_expansion;
    // 64-bit product: an overflowing product never matches the target.
    std::int64_t const p = static_cast<std::int64_t>(out.r[0]) * n_sites * out.r[1] * out.r[2];
    if (p != input.composition.n_target_sites) fail("explicit supercell expansion does not match n_target_sites");
    out.log.push_back("Explicit SupercellExpansion = [" + std::to_string(out.r[0]) + "," + std::to_string(out.r[1]) +
                      "," + std::to_string(out.r[2]) + "]: ExpandedNAtomConfig= " + std::to_string(p));
    return out;
  }
  CancelPoll poll(input.options.cancel, "guide cancelled");
  guide_steps::SupercellExpansionResult computed =
      guide_steps::compute_supercell_expansion(input.structure.lattice, n_sites, input.composition.n_target_sites,
                                               poll);
  out.r = computed.expansion;
  out.log = std::move(computed.log);
  return out;
}

// One ion per kind, in order of first appearance: a file that lists a kind
// again after another (as writers that do not sort by species do) describes
// the same cell as one that groups the kinds.
std::vector<guide_steps::PrimitiveCellIon> group_primitive_ions(GuideInput const& input) {
  std::vector<guide_steps::PrimitiveCellIon> ions;
  std::unordered_map<std::string, std::size_t> ion_of_kind;
  for (Site const& site : input.structure.sites) {
    auto const [found, added] = ion_of_kind.try_emplace(site.kind, ions.size());
    if (!added) {
      ++ions[found->second].n;
      continue;
    }
    guide_steps::PrimitiveCellIon ion;
    ion.kind = site.kind;
    ion.n = 1;
    ion.oxidation = charge_of(input.charges, site.kind);
    ions.push_back(ion);
  }
  return ions;
}

// Each cell ion takes the structure's sites of its kind, in their order.
std::vector<std::vector<Site>> deal_sites(std::vector<Site> const& sites, std::vector<AllocatedCellIon> const& ions) {
  std::unordered_map<std::string, std::size_t> ion_of_kind;
  for (std::size_t i = 0; i < ions.size(); ++i) {
    if (ions[i].n_primitive > 0) ion_of_kind.try_emplace(ions[i].kind, i);
  }
  std::vector<std::vector<Site>> lists(ions.size());
  for (Site const& site : sites) {
    auto const found = ion_of_kind.find(site.kind);
    if (found == ion_of_kind.end()) continue;
    std::vector<Site>& list = lists[found->second];
    if (list.size() < static_cast<std::size_t>(ions[found->second].n_primitive)) list.push_back(site);
  }
  return lists;
}

bool has_charge(ChargeMap const& charges, std::string const& kind) {
  for (auto const& entry : charges.values) {
    if (entry.first == kind) return true;
  }
  return false;
}

void require_charge(ChargeMap const& charges, std::string const& kind) {
  if (kind == "vac" || has_charge(charges, kind)) return;
  fail("guide: kind ", kind,
       " has sites in the ready model but its charge is missing: give it a charge (the guider text's IonList; "
       "0 is allowed)");
}

// Every kind that ends up on sites is priced with its charge, so a kind
// without one (a misspelt name, a missing IonList) would silently count as 0.
void require_charges(GuideInput const& input, guide_steps::RecipeAllocationResult const& allocation, bool adds_sites) {
  for (AllocatedCellIon const& ion : allocation.cellions) {
    if (ion.n_primitive > 0 || (adds_sites && ion.delta_need > 0)) require_charge(input.charges, ion.kind);
  }
  for (guide_steps::FinalRecipe const& recipe : allocation.final_recipes) {
    for (guide_steps::FinalRecipeModification const& m : recipe.modifications) {
      if (m.number > 0) require_charge(input.charges, m.to);
    }
  }
}

void check_lattice_finite(Lattice const& l) {
  for (Vec3 const* row : {&l.a, &l.b, &l.c}) {
    for (long double v : *row) {
      if (!std::isfinite(v)) fail("guide: the structure's lattice holds a number that is not finite: ", v);
    }
  }
}

// Sites given in angstrom become fractions of the lattice, as the POSCAR
// reader converts them, so a structure means one cell however it was written.
StructureModel fractional_structure(StructureModel const& structure) {
  require_cell_volume(structure.lattice, "guide: ");
  return with_fractional_sites(structure);
}

// Positions the Ewald sum cannot price: a number that is not finite, or two
// sites on one place of the periodic cell.
void check_structure_sites(StructureModel const& structure, std::function<bool()> const& cancel) {
  Lattice const& l = structure.lattice;
  std::vector<Vec3> positions;
  positions.reserve(structure.sites.size());
  for (std::size_t i = 0; i < structure.sites.size(); ++i) {
    Site const& s = structure.sites[i];
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z)) {
      fail("guide: site ", i, " (", s.kind, ") has a coordinate that is not finite: ", s.x, ", ", s.y, ", ", s.z);
    }
    positions.push_back({s.x, s.y, s.z});
  }
  CancelPoll poll(cancel, "guide cancelled");
  std::optional<SiteCoincidence> const pair = find_coincident_sites(l, positions, poll);
  if (!pair) return;
  Site const& a = structure.sites[pair->first];
  Site const& b = structure.sites[pair->second];
  fail("guide: ",
       coincident_sites_text("site", *pair, a.kind, positions[pair->first], b.kind, positions[pair->second]));
}

guide_steps::AddIonsOptions add_ions_options(GuideOptions const& options, std::uint32_t seed) {
  guide_steps::AddIonsOptions out;
  out.shell_width = options.shell_width;
  out.wyc_identity_length = options.wyc_identity_length;
  out.abc_weights = options.abc_weights;
  out.n_random_seeds = options.n_random_seeds;
  out.random_seed = seed;
  out.cancel = options.cancel;
  return out;
}

std::string format_seed_line(std::string const& tag, std::array<long double, 3> const& seed) {
  // Each coordinate rounded to double, then six decimals, as printf's "%f" writes it.
  auto const coordinate = [](long double value) { return format_fixed(static_cast<double>(value), 6); };
  return tag + "seed=(" + coordinate(seed[0]) + "," + coordinate(seed[1]) + "," + coordinate(seed[2]) + ")";
}

// Every added primitive position repeats in each of the `cells` primitive
// cells, so only a multiple of `cells` missing sites can be placed exactly.
// Choosing the expansion is advice only for a guide that chose it itself.
void require_whole_cells(std::vector<AllocatedCellIon> const& ions, int cells, bool expansion_given) {
  for (AllocatedCellIon const& ion : ions) {
    if (ion.delta_need <= 0 || cells <= 1 || ion.delta_need % cells == 0) continue;
    fail("guide: ", ion.delta_need, " sites of ", ion.kind, " are missing, but the supercell of ", cells,
         " primitive cells can only add them ", cells,
         " at a time (each added position repeats in every cell): ", "the target count of ", ion.kind,
         " must be a multiple of ", cells, expansion_given ? "" : ", or choose an explicit supercell expansion");
  }
}

// Adds sites for every cell ion still short of them, each search seeded with
// the ion's position in the list; earlier additions count as existing sites.
// Returns the number of primitive positions added to each cell ion.
std::vector<int> add_missing_sites(GuideInput const& input, int cells, std::vector<AllocatedCellIon>& ions,
                                   std::vector<std::vector<Site>>& lists, std::vector<std::string>& messages) {
  std::vector<int> added_positions(ions.size(), 0);
  // One clock over every search: each may be short, their sum is not.
  CancelPoll poll(input.options.cancel, "compute_add_ions cancelled");
  for (std::size_t i = 0; i < ions.size(); ++i) {
    AllocatedCellIon& ion = ions[i];
    if (ion.delta_need <= 0) continue;
    std::vector<std::array<long double, 3>> existing;
    for (auto const& list : lists) {
      for (Site const& site : list) existing.push_back({site.x, site.y, site.z});
    }
    guide_steps::AddIonsResult added =
        guide_steps::compute_add_ions(input.structure.lattice, existing, input.symmetry.wyc_operations,
                                      cells <= 1 ? ion.delta_need : ion.delta_need / cells,
                                      add_ions_options(input.options, static_cast<std::uint32_t>(i)), poll);
    std::string const tag = "[ADD_IONS " + ion.kind + "] ";
    for (std::string const& line : added.log) messages.push_back(tag + line);
    for (auto const& seed : added.chosen_random_seeds) messages.push_back(format_seed_line(tag, seed));
    for (guide_steps::AddedSite const& a : added.added_sites) {
      Site site;
      site.kind = ion.kind;
      site.x = a.fractional[0];
      site.y = a.fractional[1];
      site.z = a.fractional[2];
      site.oxidation = ion.oxidation;
      lists[i].push_back(site);
    }
    added_positions[i] = static_cast<int>(added.added_sites.size());
    ion.n_primitive += added_positions[i];
  }
  return added_positions;
}

// The vacancy count of each final recipe once sites were added: the pool grew
// by `cells` sites per added position, so vac = pool size - need again. Final
// recipes follow the cell ions in order, skipping the ions filled by another
// recipe.
void recount_vacancies(std::vector<AllocatedCellIon> const& ions, std::vector<int> const& added_positions, int cells,
                       std::vector<guide_steps::FinalRecipe>& final_recipes) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < ions.size() && next < final_recipes.size(); ++i) {
    if (ions[i].skipped_in_other_recipe) continue;
    guide_steps::FinalRecipe& recipe = final_recipes[next++];
    std::int64_t const grown = static_cast<std::int64_t>(cells) * added_positions[i];
    recipe.vac = to_int_or_fail(recipe.vac + grown, "vacancy count");
  }
}

// A recipe that names "vac" itself already has its vacancy entry; the pool's
// surplus joins it rather than coming as a second one.
void add_vacancies(ReadyRecipe& recipe, int vac) {
  if (vac == 0) return;
  for (ReadyRecipeModification& m : recipe.modifications) {
    if (m.to == "vac") {
      m.count = to_int_or_fail(static_cast<std::int64_t>(m.count) + vac, "vacancy count");
      return;
    }
  }
  recipe.modifications.push_back(ReadyRecipeModification{"vac", 0.0L, vac});
}

// Without operations no site can be added, so the counts must fit the
// target sites: a larger sum (fractions adding up to more than one) would be
// priced as another composition.
void refuse_counts_beyond_target_sites(CompositionSpec const& composition) {
  std::int64_t sum = 0;
  std::string listed;
  for (CompositionEntry const& entry : composition.entries) {
    sum += entry.count;
    listed += (listed.empty() ? "" : ", ") + entry.kind + " " + std::to_string(entry.count);
  }
  if (sum <= composition.n_target_sites) return;
  fail("guide: the target counts add up to ", sum, " (", listed, "), more than the ", composition.n_target_sites,
       " target sites: lower them (target fractions add up to at most 1), or give symmetry operations to add sites");
}

AllocatedCellIon const& ion_of_kind(std::vector<AllocatedCellIon> const& ions, std::string const& kind) {
  return *std::find_if(ions.begin(), ions.end(), [&](AllocatedCellIon const& ion) { return ion.kind == kind; });
}

// A final recipe with a negative vacancy count asks for more sites than its
// pool (with any added sites) holds: the model would be short of ions and
// carry a charge. `added` is the number of sites the operations added.
void refuse_missing_sites(std::vector<AllocatedCellIon> const& ions,
                          std::vector<guide_steps::FinalRecipe> const& final_recipes, int cells, bool has_operations) {
  for (guide_steps::FinalRecipe const& recipe : final_recipes) {
    if (recipe.vac >= 0) continue;
    AllocatedCellIon const& ion = ion_of_kind(ions, recipe.from);
    std::int64_t const held = static_cast<std::int64_t>(cells) * ion.n_primitive;
    std::int64_t const missing = -static_cast<std::int64_t>(recipe.vac);
    std::ostringstream text = classic_stream();
    if (!ion.has_recipe) {
      text << "guide: the target asks for " << ion.need << " sites of " << ion.kind << ", but the supercell holds "
           << held << " and no recipe places " << ion.kind << ": correct the kind's name, name it in a recipe";
    } else {
      std::int64_t others = 0;
      for (guide_steps::FinalRecipeModification const& m : recipe.modifications) others += m.number;
      text << "guide: the recipe on " << ion.kind << " asks for " << ion.need << " sites (" << ion.kind << " "
           << ion.need - others;
      for (guide_steps::FinalRecipeModification const& m : recipe.modifications)
        text << ", " << m.to << " " << m.number;
      text << "), but the supercell holds " << held << " sites of " << ion.kind << ": lower those target counts";
    }
    if (has_operations) {
      text << "; the symmetry operations left " << missing << " sites missing";
    } else {
      text << ", or give symmetry operations to add the " << missing << " missing sites";
    }
    fail(text.str());
  }
}

int pool_size(std::vector<AllocatedCellIon> const& ions, std::string const& kind, int cells) {
  for (AllocatedCellIon const& ion : ions) {
    if (ion.kind == kind) {
      return to_int_or_fail(static_cast<std::int64_t>(cells) * ion.n_primitive, "pool size");
    }
  }
  return 0;
}

}  // namespace

GuideResult guide(GuideInput const& input) {
  check_lattice_finite(input.structure.lattice);
  if (!input.structure.fractional_coordinates) {
    GuideInput fractional = input;
    fractional.structure = fractional_structure(input.structure);
    return guide(fractional);
  }
  check_structure_sites(input.structure, input.options.cancel);
  GuideResult result;
  ReadyModel& ready = result.ready;
  ready.lattice = input.structure.lattice;
  ready.output_prefix = input.structure.title;
  ready.chop_level = input.options.chop_level;

  Expansion expansion = choose_expansion(input);
  ready.supercell_expansion = expansion.r;
  ready.rg_find_factor = 1;
  int const cells = to_int_or_fail(static_cast<std::int64_t>(expansion.r[0]) * expansion.r[1] * expansion.r[2],
                                   "supercell cell count");

  guide_steps::RecipeAllocationResult allocation =
      guide_steps::compute_recipe_allocation(group_primitive_ions(input), input.composition.entries, cells,
                                             input.options.strict_no_added_sites, input.recipes, input.charges);
  bool const has_operations = !input.symmetry.wyc_operations.empty();
  if (!has_operations) refuse_counts_beyond_target_sites(input.composition);
  std::vector<AllocatedCellIon> ions = allocation.cellions;
  std::vector<std::vector<Site>> lists = deal_sites(input.structure.sites, ions);

  bool const adds_sites = allocation.need_wyc && has_operations;
  require_charges(input, allocation, adds_sites);
  if (adds_sites) {
    require_whole_cells(ions, cells, input.supercell_expansion_given);
    std::vector<int> const added_positions = add_missing_sites(input, cells, ions, lists, result.messages);
    recount_vacancies(ions, added_positions, cells, allocation.final_recipes);
  } else if (allocation.need_wyc) {
    result.messages.push_back(
        "[INFO] Recipe allocation flagged need_wyc; add_ions/WYC step is not yet extracted into the new core.");
  }

  refuse_missing_sites(ions, allocation.final_recipes, cells, has_operations);

  for (std::size_t i = 0; i < ions.size(); ++i) {
    for (Site const& site : lists[i]) {
      ReadyAtom atom;
      atom.kind = ions[i].kind;
      atom.oxidation = ions[i].oxidation;
      atom.x = site.x;
      atom.y = site.y;
      atom.z = site.z;
      ready.atoms.push_back(atom);
    }
    ready.poscar_species_counts.push_back(CompositionEntry{ions[i].kind, static_cast<int>(lists[i].size())});
  }

  // Nothing to price: a run would report energies of 0.
  if (ready.atoms.empty()) fail("guide: the ready model has no atoms (the structure has no sites and none were added)");

  for (guide_steps::FinalRecipe const& final_recipe : allocation.final_recipes) {
    ReadyRecipe recipe;
    recipe.from = final_recipe.from;
    recipe.oxidation = final_recipe.oxidation;
    recipe.random_pickup = pool_size(ions, final_recipe.from, cells);
    recipe.random_pickup_trial = final_recipe.random_pickup_trial;
    RecipeAssignment assignment;
    assignment.from = final_recipe.from;
    for (guide_steps::FinalRecipeModification const& m : final_recipe.modifications) {
      recipe.modifications.push_back(ReadyRecipeModification{m.to, m.oxidation, m.number});
      assignment.assigned_counts.push_back(CompositionEntry{m.to, m.number});
    }
    add_vacancies(recipe, final_recipe.vac);
    ready.recipes.push_back(std::move(recipe));
    result.resolved_assignments.push_back(std::move(assignment));
  }

  if (input.options.check_ready) input.options.check_ready(ready);
  guide_steps::RgFindFactorResult factor = guide_steps::optimize_rg_find_factor(ready, input.options);
  ready.rg_find_factor = factor.energy.rg_find_factor;
  result.rg_find_factor = factor.energy.rg_find_factor;

  result.n_atom_config =
      adds_sites ? static_cast<int>(ready.atoms.size()) : static_cast<int>(input.structure.sites.size());
  result.supercell_expansion = ready.supercell_expansion;

  append_lines(result.messages, expansion.log);
  append_lines(result.messages, allocation.log);
  append_lines(result.messages, factor.log);
  result.messages.push_back("guide() core stub reached");
  return result;
}

}  // namespace zel
