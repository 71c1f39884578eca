// Decodes per second of the candidate decoders for pools of 16, 32 and 64
// positions (half the pool replaced), through each route: from the recipe
// (label groups and count rebuilt per call) and from a prepared plan.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/solve/candidate_decoding.hpp"

namespace {

using zel::ReadyRecipe;
using namespace zel::solve_steps;

// Sets how many decodes run between clock reads, the length of the cached window, and the margin
// kept below the candidate count when indices are drawn.
constexpr std::size_t kBatch = 4096;

// Runs body over the batch until at least 0.2 s have passed; returns decodes per second.
double rate_of(std::function<void(std::size_t)> const& body) {
  using Clock = std::chrono::steady_clock;
  // The clock is read only after a whole batch, so decodes is always a multiple of kBatch, and at
  // least one batch runs even if it takes longer than 0.2 s.
  auto const start = Clock::now();
  std::uint64_t decodes = 0;
  double elapsed = 0.0;
  do {
    for (std::size_t i = 0; i < kBatch; ++i) body(i);
    decodes += kBatch;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 0.2);
  return static_cast<double>(decodes) / elapsed;
}

}  // namespace

int main() {
  std::printf("%-5s %-34s %14s %10s\n", "pool", "route", "decodes/s", "ns/decode");
  // Every route adds the first entry of its decoded assignment here, so the decodes have a visible
  // effect; the total is printed at the end.
  std::uint64_t checksum = 0;
  for (int const n : {16, 32, 64}) {
    ReadyRecipe recipe;
    recipe.from = "O";
    recipe.random_pickup = n;
    // n / 2 of the n O positions become N at -3, so half the pool is replaced.
    recipe.modifications.push_back({"N", -3.0L, n / 2});
    // The plan is built once, outside the timing, so the plan routes measure decoding alone.
    RecipeDecodePlan const plan = build_recipe_decode_plan(recipe);

    // Seeding with n makes each pool size draw the same indices on every run.
    std::mt19937_64 random(static_cast<std::uint64_t>(n));
    // The upper bound count_u64 - kBatch keeps window_first + kBatch - 1 below count_u64. This
    // needs the count to exceed kBatch.
    std::uniform_int_distribution<std::uint64_t> pick(1, plan.count_u64 - kBatch);
    std::vector<std::uint64_t> indices(kBatch);
    for (auto& x : indices) x = pick(random);
    std::uint64_t const window_first = pick(random);
    // The cache covers exactly the indices window_first to window_first + kBatch - 1, which are
    // the ones the window routes decode for i below kBatch.
    LegacyCommonDecodeCache const cache =
        build_legacy_common_decode_cache(plan, window_first, window_first + kBatch - 1);
    // One output vector is shared by every _into route and refilled on each call.
    std::vector<int> out;

    struct Route {
      char const* name;
      std::function<void(std::size_t)> body;
    };
    // Each body captures recipe, plan, indices, cache and out by reference, so all routes decode
    // the same inputs.
    Route const routes[] = {
        {"integer, recipe", [&](std::size_t i) { checksum += decode_candidate_assignment_indices(recipe, indices[i])[0]; }},
        {"integer, plan", [&](std::size_t i) { checksum += decode_candidate_assignment_indices(plan, indices[i])[0]; }},
        {"integer _into, recipe",
         [&](std::size_t i) {
           decode_candidate_assignment_indices_legacy_into(recipe, indices[i], out);
           checksum += out[0];
         }},
        {"integer _into, plan",
         [&](std::size_t i) {
           decode_candidate_assignment_indices_legacy_into(plan, indices[i], out);
           checksum += out[0];
         }},
        {"extended precision, recipe",
         [&](std::size_t i) {
           checksum += decode_candidate_assignment_indices_ld(recipe, static_cast<long double>(indices[i]))[0];
         }},
        {"extended precision _into, plan",
         [&](std::size_t i) {
           decode_candidate_assignment_indices_ld_into(plan, static_cast<long double>(indices[i]), out);
           checksum += out[0];
         }},
        {"prefix cache _into, recipe (window)",
         [&](std::size_t i) {
           decode_candidate_assignment_indices_legacy_with_common_into(recipe, window_first + i, cache, out);
           checksum += out[0];
         }},
        {"prefix cache _into, plan (window)",
         [&](std::size_t i) {
           decode_candidate_assignment_indices_legacy_with_common_into(plan, window_first + i, cache, out);
           checksum += out[0];
         }},
        {"no cache _into, plan (same window)",
         [&](std::size_t i) {
           // Decodes the same window as the two prefix-cache routes without the cache, so that row
           // compares directly with them.
           decode_candidate_assignment_indices_legacy_into(plan, window_first + i, out);
           checksum += out[0];
         }},
    };
    for (auto const& route : routes) {
      double const rate = rate_of(route.body);
      // The ns/decode column is 1e9 / rate; a rate of 2e7 decodes per second prints 50.0.
      std::printf("%-5d %-34s %14.0f %10.1f\n", n, route.name, rate, 1e9 / rate);
    }
    // Shows how many of the n positions the cache found shared across the whole window.
    std::printf("%-5d prefix length of the window: %zu of %d\n", n, cache.common_prefix.size(), n);
  }
  // Printing the checksum keeps the accumulated decode results in use.
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return 0;
}
