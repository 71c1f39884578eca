#include "core/solve/adaptive_stride.hpp"

#include <limits>

#include "core/solve/solve_progress.hpp"
#include "core/solve/solve_state.hpp"
#include "core/solve/work_slice.hpp"

namespace zel::solve_steps {
namespace {

constexpr int kLastMonitoring = 19;

struct TimeBudgetLoop {
  long double target = 0.0L;  // seconds
  bool scale = false;
  int m = 0;                 // monitoring windows evaluated, stays at 20 after the phase
  int p = 0;                 // windows after the monitoring phase
  std::uint64_t s0 = 1;      // stride of the first ten monitoring windows
  std::uint64_t stride = 1;  // adaptive stride
  std::chrono::steady_clock::time_point last;
  std::chrono::nanoseconds exchange_time_at_last{0};  // the solve's exchange time at `last`
};

// Candidates of `available` that one of `world_size` ranks walks, rounded up.
std::uint64_t share_of_rank(std::uint64_t available, int world_size) {
  auto const ranks = static_cast<std::uint64_t>(world_size);
  return available / ranks + (available % ranks != 0 ? 1 : 0);
}

// Stride decision after monitoring window 9 or 19.
void measure_stride(SolveState& state, TimeBudgetLoop& loop, PrimarySliceWindow const& window) {
  SolveOptions const& options = state.options();
  std::vector<std::string>& messages = state.result.messages;
  int const m = loop.m;
  std::uint64_t const available = window.available_count;
  auto const now = state.clock();
  long double const elapsed = elapsed_seconds(state, now);
  // Waiting for other ranks in the exchanges between the marks is not a
  // cost of the windows.
  auto const waited = state.exchange_time - loop.exchange_time_at_last;
  auto const dt_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - loop.last - waited).count();
  long double const dt = static_cast<long double>(dt_ns) / 1000000000.0L;
  long double const measured = dt > 0.0L ? 0.1L * dt : 1e-13L;
  WindowCost const cost = scale_window_cost(state.result.search_space, measured, loop.scale);
  std::chrono::nanoseconds const exchange_time_at_now = state.exchange_time;
  // Scheduled ranks share the whole slice: each walks its part of it.
  std::uint64_t const share = state.schedule ? share_of_rank(available, state.input.runtime.world_size) : available;
  std::uint64_t stride = compute_adaptive_stride(share, loop.target - elapsed, cost.seconds);
  std::uint64_t const local = stride;
  if (options.adaptive_stride_sync) stride = agree_stride(state, m, stride);
  bool overridden = false;
  if (m == 9 && options.adaptive_stride_override_9 != 0) {
    stride = options.adaptive_stride_override_9;
    overridden = true;
  }
  if (m == kLastMonitoring) {
    if (options.adaptive_stride_override_19 != 0) {
      stride = options.adaptive_stride_override_19;
      overridden = true;
    }
    if (state.input.runtime.world_size > 1 && stride == 1) state.swap_disabled = true;
  }
  messages.push_back("[SOLVE] adaptive_running_index_update monitoring=" + std::to_string(m) +
                     " stride=" + std::to_string(stride) + " elapsed_sec=" + format_solve_real(elapsed) +
                     " target_sec=" + format_solve_real(loop.target) + " cost_model=" + cost.cost_model);
  if (options.adaptive_stride_sync) {
    messages.push_back("[SOLVE] adaptive_running_index_sync monitoring=" + std::to_string(m) +
                       " local_stride=" + std::to_string(local) + " synced_stride=" + std::to_string(stride));
  }
  if (overridden) {
    messages.push_back("[SOLVE] adaptive_running_index_override monitoring=" + std::to_string(m) +
                       " local_stride=" + std::to_string(local) + " override_stride=" + std::to_string(stride));
  }
  ProgressPoint point;
  point.available_count = available;
  point.monitoring_index = m;
  point.adaptive_stride = stride;
  point.active_stride = stride;
  emit_solve_progress(state, state.result.local_enumeration_loop, "solve.adaptive_stride", nullptr, point);
  loop.stride = stride;
  loop.last = now;
  loop.exchange_time_at_last = exchange_time_at_now;
}

// The stride exchanges are collective: a rank that did not measure at step 9
// or 19 still takes part, with its current stride, where the others measure.
// Under scheduling that is the 10th and 20th exchange (every rank that still
// evaluates then has evaluated in every exchange before); at the end of the
// loop it is whatever is still missing.
void catch_up_stride_syncs(SolveState& state, std::uint64_t stride, bool leaving) {
  if (!state.options().adaptive_stride_sync) return;
  for (int m : {9, kLastMonitoring}) {
    bool const synced = m == 9 ? state.stride_synced_9 : state.stride_synced_19;
    if (!synced && (leaving || stride_exchange_due(state, m))) agree_stride(state, m, stride);
  }
}

}  // namespace

WindowCost scale_window_cost(SearchSpaceSummary const& summary, long double measured_sec, bool scale) {
  if (!scale) return {measured_sec, "measured_window"};
  bool const saturated = summary.work_slice.has_saturated_jobsize;
  int const primary = summary.work_slice.primary_recipe_index;
  long double cost = measured_sec;
  for (std::size_t i = 0; i < summary.entries.size(); ++i) {
    if (static_cast<int>(i) == primary) continue;
    SearchSpaceEntry const& entry = summary.entries[i];
    if (saturated) {
      cost = cost * 10.0L;
    } else if (entry.jobsize_ld > 0.0L) {
      cost = cost * entry.jobsize_ld;
    } else if (entry.jobsize_u64 != 0) {
      cost = cost * static_cast<long double>(entry.jobsize_u64);
    }
    if (entry.random_pickup_trial > 0) cost = cost * static_cast<long double>(entry.random_pickup_trial);
  }
  return {cost, saturated ? "legacy_secondary_fixed10" : "legacy_secondary_scaled"};
}

std::uint64_t compute_adaptive_stride(std::uint64_t available, long double remaining_sec, long double cost_sec) {
  if (!(remaining_sec > 0.0L) || !(cost_sec > 0.0L) || available == 0) return 1;
  long double const q = static_cast<long double>(available) / (remaining_sec / cost_sec);
  if (q <= 1.0L) return 1;
  // 2^64 itself does not fit either: saturate from there on.
  if (q >= 18446744073709551616.0L) return std::numeric_limits<std::uint64_t>::max();
  auto const stride = static_cast<std::uint64_t>(q);
  return stride == 0 ? 1 : stride;
}

void run_time_budget_loop(SolveState& state, long double target_sec, bool legacy) {
  SolveOptions const& options = state.options();
  LocalEnumerationLoopSummary& summary = state.result.local_enumeration_loop;
  std::vector<std::string>& messages = state.result.messages;
  TimeBudgetLoop loop;
  loop.last = state.clock();
  loop.target = target_sec;
  loop.scale = legacy || options.adaptive_stride_scale_secondary;
  loop.s0 = legacy ? state.stride : 1;
  loop.stride = loop.s0;
  messages.push_back("[SOLVE] legacy_adaptive_running_index=true target_sec=" + format_solve_real(target_sec));
  if (legacy) {
    messages.push_back("[SOLVE] legacy_long_double_auto_adaptive=true target_sec=3600.000000 initial_stride=" +
                       std::to_string(loop.s0));
  }
  state.swap_disabled = false;
  state.toggle = true;
  bool stopped = false;  // only under scheduling: this rank takes no more work
  // Under scheduling a rank that stops keeps taking part in the exchanges
  // until nobody is served; without it, it leaves at once.
  auto stop = [&]() {
    stopped = true;
    return !state.schedule;
  };
  while (true) {
    throw_if_solve_cancelled(options);
    if (!options.enumeration_exhaust_all && loop.m > kLastMonitoring && loop.p >= summary.max_chunks) {
      if (stop()) break;
    }
    bool const monitoring = loop.m <= kLastMonitoring;
    int most = monitoring ? 1 : state.sizing.chunk;
    std::uint64_t const stride = loop.m <= 9 ? loop.s0 : loop.stride;
    if (state.schedule) {
      SchedulePass const pass = schedule_next_window(state, !stopped, most, stride, !monitoring);
      if (pass == SchedulePass::leave) break;
      if (pass == SchedulePass::idle) {
        stopped = true;
        catch_up_stride_syncs(state, loop.stride, false);
        continue;
      }
      most = state.granted;
    } else if (stopped) {
      break;
    }
    PrimarySliceWindow& window = build_next_window(state, most, stride);
    if (window.decoded_count == 0) {
      summary.next_offset = window.next_offset;
      summary.has_more = window.has_more;
      if (stop()) break;
      catch_up_stride_syncs(state, loop.stride, false);
      continue;
    }
    evaluate_window_chunk(state, window, true, monitoring ? 1 : loop.stride, monitoring);
    update_dynamic_chunk_size(state.sizing, summary, messages, window.decoded_count, window.has_more);
    throw_if_solve_cancelled(options);
    long double const elapsed = elapsed_seconds(state);
    if (elapsed > loop.target) {
      // The chunk step left has_more true for a window cut inside.
      messages.push_back("[SOLVE] adaptive_time_budget_reached elapsed_sec=" + format_solve_real(elapsed) +
                         " target_sec=" + format_solve_real(loop.target));
      if (stop()) break;
      catch_up_stride_syncs(state, loop.stride, false);
      continue;
    }
    state.toggle = window.decode_toggle;
    if (monitoring) {
      if (loop.m == 9 || loop.m == kLastMonitoring) {
        measure_stride(state, loop, window);
        state.offset = saturating_add_u64(window.requested_offset, loop.stride);
      } else {
        state.offset = window.next_offset;
      }
      ++loop.m;
    } else {
      ++loop.p;
      state.offset = window.next_offset;
    }
    if (state.schedule) catch_up_stride_syncs(state, loop.stride, false);
    if (!window.has_more) {
      if (stop()) break;
      continue;
    }
  }
  catch_up_stride_syncs(state, loop.stride, true);
  // Every rank leaves with the same next offset, where the next call begins.
  if (keeps_window_ledger(state)) hand_on_windows_from(state, summary.next_offset);
}

}  // namespace zel::solve_steps
