"""Multi-rank solves under mpiexec: chunk scheduling and adaptive-stride
synchronisation through mpi4py, checked against a single-process solve."""
import collections
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import types

import pytest

import _zelpy
from conftest import RANK_TIMEOUT_SEC, rocksalt_guide_input, run_to_end
from mpi_required import mpi_unavailable


# The nested enumeration prices a combination incrementally from the start of
# its window, so where the windows begin changes the last bits of an 80-bit
# sum of a few hundred terms (near 1e-13 eV after the double conversion);
# distinct configurations differ by far more than 1e-3 eV.
ENERGY_TOL = 1e-9

# Every rank runs one solve, or with "walk" feeds next_offset back until
# has_more is false, and rank 0 prints what each rank found.
RANK_SCRIPT = textwrap.dedent("""
    import json
    import sys

    from mpi4py import MPI

    import _zelpy

    comm = MPI.COMM_WORLD
    with open(sys.argv[1]) as f:
        job = json.load(f)
    options = job["options"]
    if isinstance(options, list):
        options = options[comm.Get_rank()]
    mine = {"rank": comm.Get_rank(), "energies": [], "table": {"count": 0}, "calls": 0, "messages": [],
            "reductions": []}
    offset = options.get("local_enumeration_offset", 0)
    while mine["calls"] < job["max_calls"]:
        result = _zelpy.solve({"ready": job["ready"], "options": {**options, "local_enumeration_offset": offset},
                               "runtime": {"use_mpi": True, "world_size": comm.Get_size(),
                                           "rank": comm.Get_rank()}})
        mine["calls"] += 1
        mine["energies"] += [[e["candidate_index"], e["energy"]] for e in result["window_evaluation"]["entries"]]
        table = result["local_reduction"]["local_energy_table"]
        if table["count"]:
            seen = mine["table"]
            mine["table"] = table if not seen["count"] else {
                "count": seen["count"] + table["count"], "min_e": min(seen["min_e"], table["min_e"]),
                "max_e": max(seen["max_e"], table["max_e"])}
        mine["messages"] += result["messages"]
        mine["reductions"].append(_zelpy.extract_local_reduction_scalars(result["local_reduction"]))
        loop = result["local_enumeration_loop"]
        mine["has_more"], mine["next_offset"] = loop["has_more"], loop["next_offset"]
        offset = loop["next_offset"]
        if not (job["walk"] and loop["has_more"]):
            break
    ranks = comm.gather(mine, root=0)
    if comm.Get_rank() == 0:
        print(json.dumps(ranks))
""")


def recipe(label, charge, pickup, *mods, trial=1):
    return {"from": label, "oxidation": charge, "random_pickup": pickup, "random_pickup_trial": trial,
            "modifications": [{"to": to, "oxidation": q, "count": n} for to, q, n in mods]}


def rocksalt_ready(recipes):
    """Slightly orthorhombic 2x1x1 rock salt (16 sites), so few configurations tie."""
    cell = [("Mg", 2.0, (0.0, 0.0, 0.0)), ("Mg", 2.0, (0.5, 0.5, 0.0)),
            ("Mg", 2.0, (0.5, 0.0, 0.5)), ("Mg", 2.0, (0.0, 0.5, 0.5)),
            ("O", -2.0, (0.5, 0.0, 0.0)), ("O", -2.0, (0.0, 0.5, 0.0)),
            ("O", -2.0, (0.0, 0.0, 0.5)), ("O", -2.0, (0.5, 0.5, 0.5))]
    return {"lattice": {"a": [4.1, 0.0, 0.0], "b": [0.0, 4.2, 0.0], "c": [0.0, 0.0, 4.3]},
            "supercell_expansion": [2, 1, 1], "rg_find_factor": 1, "chop_level": 8.0,
            "output_prefix": "MgO",
            "atoms": [{"kind": k, "oxidation": q, "x": p[0], "y": p[1], "z": p[2]} for k, q, p in cell],
            "recipes": recipes}


# 168 primary candidates (Li, Li, Al on 8 Mg sites), each nested over the 4
# places of one F on the first four O sites: 672 energies.
NESTED = rocksalt_ready([recipe("Mg", 2.0, 8, ("Li", 1.0, 2), ("Al", 3.0, 1)),
                         recipe("O", -2.0, 4, ("F", -1.0, 1))])
# 8 candidates: on three ranks every slice ends before the monitoring steps.
TINY = rocksalt_ready([recipe("Mg", 2.0, 8, ("Li", 1.0, 1))])


@pytest.fixture(scope="module")
def mpirun(tmp_path_factory):
    """Runs RANK_SCRIPT on n ranks and returns the ranks' reports in rank order."""
    mpiexec = shutil.which("mpiexec")
    if mpiexec is None:
        mpi_unavailable("mpiexec not found")
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(_zelpy.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, env.get("PYTHONPATH")) if p)
    out, err, code = run_to_end([mpiexec, "-n", "2", sys.executable, "-c",
                                 "from mpi4py import MPI; c = MPI.COMM_WORLD; c.Get_rank() or print(c.Get_size())"],
                                env)
    if code != 0 or out.split() != ["2"]:
        mpi_unavailable("mpi4py does not run under mpiexec: " + (err.strip().splitlines() or ["?"])[-1])
    folder = tmp_path_factory.mktemp("mpi")
    script = folder / "rank.py"
    script.write_text(RANK_SCRIPT)

    def run(n, ready, options, walk=False, max_calls=1000):
        job = folder / "job.json"
        job.write_text(json.dumps({"ready": ready, "options": options, "walk": walk, "max_calls": max_calls}))
        command = [sys.executable, str(script), str(job)]
        if n > 1:
            command = [mpiexec, "-n", str(n)] + command
        out, err, code = run_to_end(command, env)
        assert code == 0, err
        ranks = json.loads(out)
        assert [r["rank"] for r in ranks] == list(range(n))
        return ranks

    return run


@pytest.mark.parametrize("ci, outcome", [("true", "1 error"), ("", "1 skipped")])
def test_a_missing_mpiexec_fails_under_ci_and_skips_elsewhere(tmp_path, ci, outcome):
    """The fixture's verdict when no mpiexec is on the path, seen from a pytest
    run of one test that needs it."""
    env = {**os.environ, "PATH": str(tmp_path), "CI": ci}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(_zelpy.__file__), env.get("PYTHONPATH")) if p)
    out, _, _ = run_to_end([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfs",
                            f"{__file__}::test_one_process_installs_no_hooks"], env)
    assert outcome in out
    assert "mpiexec not found" in out


def single_process_energies(ready):
    """(primary candidate, energy) pairs of the whole space, one process, no MPI."""
    result = _zelpy.solve({"ready": ready, "options": {"swap_loop_enabled": False,
                                                       "enumeration_exhaust_all": True}})
    return [(e["candidate_index"], e["energy"]) for e in result["window_evaluation"]["entries"]]


def by_candidate(pairs):
    """{primary candidate: its nested energies, sorted}."""
    grouped = collections.defaultdict(list)
    for i, e in pairs:
        grouped[i].append(e)
    return {i: sorted(es) for i, es in grouped.items()}


def assert_same_energies(pairs, reference):
    found, expected = by_candidate(pairs), by_candidate(reference)
    assert found.keys() == expected.keys()
    for i, energies in expected.items():
        assert found[i] == pytest.approx(energies, rel=0, abs=ENERGY_TOL), i


def rank_pairs(ranks):
    return [(i, e) for r in ranks for i, e in r["energies"]]


def primary_candidates(ranks):
    return [{i for i, _ in r["energies"]} for r in ranks]


def sync_lines(messages):
    """{monitoring index: (local stride, synced stride)} of one rank."""
    found = {}
    for line in messages:
        m = re.fullmatch(r"\[SOLVE\] adaptive_running_index_sync monitoring=(\d+) "
                         r"local_stride=(\d+) synced_stride=(\d+)", line)
        if m:
            found[int(m[1])] = (int(m[2]), int(m[3]))
    return found


SCHEDULED = {"swap_loop_enabled": False, "mpi_dynamic_chunking": True, "mpi_chunk_min": 4,
             "mpi_chunk_max": 16, "mpi_scheduler_heartbeat": 2, "local_enumeration_limit": 4}


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("options", [
    pytest.param({**SCHEDULED, "enumeration_exhaust_all": True}, id="scheduled"),
    pytest.param({**SCHEDULED, "enumeration_exhaust_all": True, "running_index_delta": -600,
                  "mpi_adaptive_stride_sync": True, "mpi_dynamic_chunking": False}, id="adaptive"),
    pytest.param({**SCHEDULED, "enumeration_exhaust_all": True, "running_index_delta": -600,
                  "mpi_adaptive_stride_sync": True}, id="scheduled-adaptive"),
])
def test_ranks_together_find_the_single_process_space(mpirun, n, options):
    reference = single_process_energies(NESTED)
    ranks = mpirun(n, NESTED, options)
    assert_same_energies(rank_pairs(ranks), reference)
    assert sum(r["table"]["count"] for r in ranks) == len(reference)
    tables = [r["table"] for r in ranks if r["table"]["count"]]
    assert min(t["min_e"] for t in tables) == pytest.approx(min(e for _, e in reference), rel=0, abs=ENERGY_TOL)
    assert max(t["max_e"] for t in tables) == pytest.approx(max(e for _, e in reference), rel=0, abs=ENERGY_TOL)
    assert all(not r["has_more"] for r in ranks)
    owners = primary_candidates(ranks)
    assert all(a.isdisjoint(b) for i, a in enumerate(owners) for b in owners[i + 1:])
    if options.get("mpi_dynamic_chunking"):
        # Four ranks' worth of work at most per exchange: everyone got some.
        assert all(owners)
    else:
        # The budget leaves the stride at 1, so each rank walks its whole slice.
        assert all(sync_lines(r["messages"]) == {9: (1, 1), 19: (1, 1)} for r in ranks)


@pytest.mark.parametrize("ready, per_candidate, options, owners", [
    # Two windows per rank and call: all ranks stop together, then exchange
    # once more to find that nobody wants work.
    pytest.param(NESTED, 4, {"local_enumeration_max_chunks": 2},
                 [{1, 2, 3, 4, 13, 14, 15, 16}, {5, 6, 7, 8, 17, 18, 19, 20}, {9, 10, 11, 12, 21, 22, 23, 24}],
                 id="two-windows"),
    # The slice runs out in the first exchange: rank 2 gets nothing and must
    # keep exchanging while ranks 0 and 1 ask again.
    pytest.param(TINY, 1, {"enumeration_exhaust_all": True}, [{1, 2, 3, 4}, {5, 6, 7, 8}, set()],
                 id="served-unevenly"),
    # Ranks asking for 1, 4 and 4 candidates: rank 2 gets what is left.
    pytest.param(TINY, 1, [{"local_enumeration_limit": n, "mpi_chunk_min": 1} for n in (1, 4, 4)],
                 [{1}, {2, 3, 4, 5}, {6, 7, 8}], id="rank-limits"),
])
def test_scheduled_ranks_stop_together(mpirun, ready, per_candidate, options, owners):
    """per_candidate: energies of one primary candidate (nested levels);
    options: shared by the ranks, or one dictionary per rank."""
    shared = {**SCHEDULED, "mpi_chunk_max": 4}
    if isinstance(options, list):
        options = [{**shared, **o} for o in options]
    else:
        options = {**shared, **options}
    ranks = mpirun(3, ready, options)
    assert primary_candidates(ranks) == owners
    assert [r["table"]["count"] for r in ranks] == [len(o) * per_candidate for o in owners]


@pytest.mark.parametrize("options", [
    pytest.param({"mpi_adaptive_stride_sync": True}, id="stride-sync"),
    pytest.param({**SCHEDULED, "mpi_adaptive_stride_sync": True}, id="scheduled-stride-sync"),
])
def test_slices_ending_before_monitoring_still_finish(mpirun, options):
    """Three ranks over 8 candidates leave the time-budget loop before step 9;
    the stride exchanges they missed must still match the other ranks'."""
    options = {**options, "swap_loop_enabled": False, "running_index_delta": -600,
               "enumeration_exhaust_all": True}
    ranks = mpirun(3, TINY, options)
    pairs = rank_pairs(ranks)
    found = [i for i, _ in pairs]
    assert len(found) == len(set(found))
    reference = [(i, e) for i, e in single_process_energies(TINY) if i in found]
    assert_same_energies(pairs, reference)
    if not options.get("mpi_dynamic_chunking"):
        assert sorted(found) == list(range(1, 9))


@pytest.mark.parametrize("n", [2, 3])
def test_every_rank_takes_rank_0_stride(mpirun, n):
    """A huge modelled cost per window (the secondary recipe's trial count)
    makes the stride measured at step 19 large and timing-dependent on each
    rank; the override at step 9 keeps the walk going until then."""
    ready = rocksalt_ready([recipe("Mg", 2.0, 8, ("Li", 1.0, 2), ("Al", 3.0, 1)),
                            recipe("O", -2.0, 4, ("F", -1.0, 1), trial=10 ** 9)])
    ranks = mpirun(n, ready, {"swap_loop_enabled": False, "running_index_delta": -600,
                              "mpi_adaptive_stride_sync": True, "adaptive_stride_override_9": 3})
    syncs = [sync_lines(r["messages"]) for r in ranks]
    assert [s[9][1] for s in syncs] == [3] * n
    rank_0_local = syncs[0][19][0]
    assert rank_0_local > 3
    assert [s[19][1] for s in syncs] == [rank_0_local] * n


def test_one_process_installs_no_hooks(mpirun):
    """Without mpiexec the world has one rank: no exchange, no sync line, and
    the whole space is still searched."""
    options = {**SCHEDULED, "enumeration_exhaust_all": True, "running_index_delta": -600,
               "mpi_adaptive_stride_sync": True}
    ranks = mpirun(1, NESTED, options)
    assert sync_lines(ranks[0]["messages"]) == {}
    assert_same_energies(rank_pairs(ranks), single_process_energies(NESTED))


@pytest.mark.parametrize("flag", ["mpi_dynamic_chunking", "mpi_adaptive_stride_sync"])
def test_without_mpi4py_only_a_process_that_is_alone_runs_alone(monkeypatch, flag):
    """An mpi4py that cannot be imported leaves both hooks out when nothing
    says there are other processes; a runtime of two ranks, or a launcher
    that started two, makes the solve fail instead of searching alone."""
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    monkeypatch.setitem(sys.modules, "mpi4py.MPI", None)
    for name in ("PMI_SIZE", "OMPI_COMM_WORLD_SIZE", "PMIX_SIZE"):
        monkeypatch.delenv(name, raising=False)
    options = {**SCHEDULED, "enumeration_exhaust_all": True, "running_index_delta": -600, flag: True}
    alone = _zelpy.solve({"ready": NESTED, "options": options, "runtime": {"use_mpi": True, "world_size": 1}})
    assert sync_lines(alone["messages"]) == {}
    assert {e["candidate_index"] for e in alone["window_evaluation"]["entries"]} == set(range(1, 169))

    import_error = "mpi4py cannot be imported: import of mpi4py.MPI halted; None in sys.modules"
    with pytest.raises(RuntimeError, match=re.escape("(runtime world_size=2), but " + import_error)):
        _zelpy.solve({"ready": NESTED, "options": options, "runtime": {"use_mpi": True, "world_size": 2, "rank": 1}})
    monkeypatch.setenv("OMPI_COMM_WORLD_SIZE", "3")
    with pytest.raises(RuntimeError, match=re.escape("(OMPI_COMM_WORLD_SIZE=3), but " + import_error)):
        _zelpy.solve({"ready": NESTED, "options": options})


class FakeWorld:
    """COMM_WORLD of a stand-in mpi4py: this process is rank 0 of 1 + len(others);
    the other ranks ask with their own (limit, wants work[, offset]) and rank
    0's answers reach everyone unchanged. Every request completes at once."""

    def __init__(self, others):
        self.others = others
        self.requests, self.broadcasts = [], []
        self.duplicated = self.freed = 0

    def Get_size(self):
        return 1 + len(self.others)

    def Get_rank(self):
        return 0

    def Idup(self):
        self.duplicated += 1
        return self, self.done()

    def Free(self):
        self.freed += 1

    @staticmethod
    def done():
        return types.SimpleNamespace(Test=lambda: True)

    def Ibarrier(self):
        return self.done()  # every rank is always there

    def isend(self, value, *, dest, tag):
        if dest == 1:  # one copy of what rank 0 sends to every rank
            (self.requests if isinstance(value, dict) else self.broadcasts).append(value)
        return self.done()

    def Iprobe(self, *, tag):
        return False  # no other rank ever stops

    def improbe(self, *, source, tag):
        request = self.request_of(source)  # their requests are always there
        return types.SimpleNamespace(irecv=lambda: types.SimpleNamespace(test=lambda: (True, request)))

    def request_of(self, source):
        other = self.others[source - 1]
        return dict(self.requests[-1], rank=source, current_limit=other[0], local_has_more=other[1],
                    **({"current_offset": other[2]} if len(other) > 2 else {}))


def fake_mpi(monkeypatch, world):
    mpi = types.ModuleType("mpi4py.MPI")
    mpi.COMM_WORLD = world
    package = types.ModuleType("mpi4py")
    package.MPI = mpi
    monkeypatch.setitem(sys.modules, "mpi4py", package)
    monkeypatch.setitem(sys.modules, "mpi4py.MPI", mpi)


def scheduled_on_rank_0(world, limit):
    options = {"swap_loop_enabled": False, "mpi_dynamic_chunking": True, "local_enumeration_limit": limit,
               "mpi_chunk_min": limit, "mpi_chunk_max": limit}
    return _zelpy.solve({"ready": TINY, "options": options, "runtime": {"use_mpi": True, "world_size": world.Get_size(),
                                                                        "rank": 0}})


def assignment(offset, chunk_limit):
    return {"offset": offset, "chunk_limit": chunk_limit, "has_more": chunk_limit > 0}


@pytest.mark.parametrize("others, first", [
    # A limit below 1 counts as 1; the last rank served gets what is left.
    pytest.param([(0, True), (4, True)], [assignment(0, 4), assignment(4, 1), assignment(5, 3)], id="limits"),
    # A rank that wants no work gets nothing at the counter's offset.
    pytest.param([(4, False), (5, True)], [assignment(0, 4), assignment(4, 0), assignment(4, 4)], id="idle-rank"),
])
def test_rank_0_schedules_in_rank_order_with_the_exchange_keys(monkeypatch, others, first):
    world = FakeWorld(others)
    fake_mpi(monkeypatch, world)
    result = scheduled_on_rank_0(world, 4)
    first_request = dict(world.requests[0])
    assert first_request.pop("search_fingerprint") == result["local_reduction"]["search_fingerprint"] > 0
    assert first_request == {"rank": 0, "current_offset": 0, "current_limit": 4, "local_has_more": True,
                             "available_count": 8, "stopped": False}
    for request in world.requests:
        assert list(request) == ["rank", "current_offset", "current_limit", "local_has_more", "available_count",
                                 "stopped", "search_fingerprint"]
    assert world.broadcasts[0] == first
    for assignments in world.broadcasts:
        assert all(list(a) == ["offset", "chunk_limit", "has_more"] for a in assignments)
    # The slice of 8 is handed out once; then every rank is told to stop.
    assert world.broadcasts[-1] == [assignment(8, 0)] * 3
    # The solve exchanged on a communicator of its own, freed at its end.
    assert (world.duplicated, world.freed) == (1, 1)
    assert {e["candidate_index"] for e in result["window_evaluation"]["entries"]} == {1, 2, 3, 4}


def test_a_walk_ending_resumes_where_a_rank_left_work_unpriced(monkeypatch):
    """A rank that wants no more work reports where its work is not complete
    (a window the time budget cut); the round that serves nobody sends every
    rank back there instead of to the counter."""
    world = FakeWorld([(4, False, 2)])
    fake_mpi(monkeypatch, world)
    result = scheduled_on_rank_0(world, 4)
    assert world.broadcasts[0] == [assignment(0, 4), assignment(4, 0)]
    # Rank 0 priced its chunk whole: it reports the available count.
    assert world.requests[-1]["current_offset"] == 8 and not world.requests[-1]["local_has_more"]
    assert world.broadcasts[-1] == [assignment(2, 0)] * 2
    loop = result["local_enumeration_loop"]
    assert (loop["next_offset"], loop["has_more"]) == (2, True)


def test_gathered_request_without_its_key_fails_the_solve(monkeypatch):
    world = FakeWorld([(4, True)])
    world.request_of = lambda source: {"rank": 1, "current_limit": 4, "stopped": False}
    fake_mpi(monkeypatch, world)
    with pytest.raises(KeyError, match="local_has_more"):
        scheduled_on_rank_0(world, 4)


def example_ready(dopants, expansion=None):
    """The shipped MgO model with `dopants` Li+ on Mg and as many F- on O,
    in its own supercell or in `expansion`."""
    ready = json.loads((pathlib.Path(__file__).resolve().parents[2] / "examples" / "mgo_li_f_ready.json").read_text())
    if expansion is not None:
        cells = expansion[0] * expansion[1] * expansion[2]
        ready["supercell_expansion"] = list(expansion)
        for r in ready["recipes"]:
            r["random_pickup"] = cells * sum(a["kind"] == r["from"] for a in ready["atoms"])
    for r in ready["recipes"]:
        r["modifications"][0]["count"] = dopants
    return ready


# 8008 x 8008 configurations: over half a minute on one process.
LARGE = example_ready(6)
# The shipped model in a 2x2x2 supercell with 8 Li and 8 F: 10,518,300 x
# 10,518,300 configurations, far too many for any machine to walk.
ENDLESS = example_ready(8, expansion=(2, 2, 2))


@pytest.mark.parametrize("n", [2, 3, 4])
@pytest.mark.parametrize("options", [
    pytest.param({**SCHEDULED, "mpi_chunk_max": 4}, id="windows"),
    pytest.param({**SCHEDULED, "mpi_chunk_max": 4, "running_index_delta": -600, "mpi_adaptive_stride_sync": True},
                 id="budget"),
])
def test_a_scheduled_walk_prices_every_candidate_once(mpirun, n, options):
    """Each call takes one window per rank (twenty more under a budget); the
    caller feeds next_offset back until has_more is false."""
    reference = single_process_energies(NESTED)
    ranks = mpirun(n, NESTED, options, walk=True)
    pairs = rank_pairs(ranks)
    assert len(pairs) == len(reference)
    assert_same_energies(pairs, reference)
    calls = {r["calls"] for r in ranks}
    assert len(calls) == 1 and calls.pop() > 1
    assert all(not r["has_more"] and r["next_offset"] == 168 for r in ranks)


@pytest.mark.parametrize("n", [2, 3])
def test_scheduled_ranks_at_a_stride_take_every_handed_out_candidate(mpirun, n):
    """Stride 3 from step 9 on: the ranks ask for three slice positions per
    candidate, so together they take ten monitoring candidates each and then
    every third one, each once."""
    options = {**SCHEDULED, "running_index_delta": -600, "enumeration_exhaust_all": True,
               "adaptive_stride_override_9": 3, "adaptive_stride_override_19": 3}
    ranks = mpirun(n, NESTED, options)
    found = sorted(i for i, _ in rank_pairs(ranks))
    assert found == sorted(4 * (list(range(1, 10 * n + 1)) + list(range(10 * n + 1, 169, 3))))


# 4368 primary candidates (5 Li on 16 Mg), each over the 1820 of 4 F on 16 O:
# about 8 M energies, several seconds on one process.
CUT = example_ready(4)
CUT["recipes"][0]["modifications"][0]["count"] = 5


@pytest.fixture(scope="module")
def cut_space():
    return _zelpy.solve({"ready": CUT, "options": {"swap_loop_enabled": False, "enumeration_exhaust_all": True,
                                                   "enumeration_save_memory": True}})["energy_table"]


@pytest.mark.parametrize("n", [1, 2])
def test_a_walk_resumed_after_budget_cuts_prices_every_configuration_once(mpirun, cut_space, n):
    """A 1 s budget may cut windows inside a primary candidate; each call reports
    whole candidates only, with has_more true and next_offset at the cut, so
    feeding next_offset back skips nothing (no sampling: the stride stays 1).
    Scheduled ranks resume at the earliest cut of any rank, and what others
    took beyond it is left to the call that resumes there: over the walk each
    configuration counts once, whatever the machine's speed."""
    options = {**SCHEDULED, "running_index_delta": -1, "enumeration_exhaust_all": True,
               "enumeration_save_memory": True, "adaptive_stride_override_9": 1,
               "adaptive_stride_override_19": 1}
    whole = cut_space
    assert whole["count"] == 4368 * 1820
    ranks = mpirun(n, CUT, options, walk=True)
    count = sum(r["table"]["count"] for r in ranks)
    assert count == whole["count"]
    combined = _zelpy.combine_local_reduction_scalars([c for r in ranks for c in r["reductions"]])
    assert combined["global_energy_table"]["count"] == combined["total_processed_candidates"] == whole["count"]
    assert (combined["missing_ranks"], combined["any_has_more"]) == (0, False)
    assert min(r["table"]["min_e"] for r in ranks) == pytest.approx(whole["min_e"], rel=0, abs=ENERGY_TOL)
    assert max(r["table"]["max_e"] for r in ranks) == pytest.approx(whole["max_e"], rel=0, abs=ENERGY_TOL)
    # Whether the budget cuts a window here depends on the machine's speed, so
    # only what holds either way is asserted; a scripted clock pins the cuts
    # in the C++ tests.
    assert len({r["calls"] for r in ranks}) == 1
    assert all(not r["has_more"] and r["next_offset"] == 4368 for r in ranks)


@pytest.mark.parametrize("n", [2, 3])
def test_a_scheduled_walk_with_a_budget_per_call_counts_each_configuration_once(mpirun, n):
    """Three calls of a 1 s budget each over 8008 primary candidates of 8008
    combinations, far more than they can price: every call resumes where the
    earliest rank stopped, and what other ranks priced beyond is counted by
    the call that resumes there. However far the calls get, the combined
    count is every combination of the candidates before the walk's
    next_offset, once (the stride stays 1)."""
    options = {**SCHEDULED, "running_index_delta": -1, "enumeration_exhaust_all": True,
               "enumeration_save_memory": True, "adaptive_stride_override_9": 1,
               "adaptive_stride_override_19": 1}
    ranks = mpirun(n, LARGE, options, walk=True, max_calls=3)
    reached = {r["next_offset"] for r in ranks}
    assert len(reached) == 1
    reached = reached.pop()
    combined = _zelpy.combine_local_reduction_scalars([c for r in ranks for c in r["reductions"]])
    assert combined["world_size"] == n * len(ranks[0]["reductions"])
    assert combined["global_energy_table"]["count"] == combined["total_processed_candidates"] == reached * 8008
    assert (combined["missing_ranks"], combined["any_has_more"]) == (0, reached < 8008)


# Each rank marks its first progress event with its pid, may raise from its
# progress function, and writes down how its solve ended.
STOP_SCRIPT = textwrap.dedent("""
    import json
    import os
    import signal
    import sys
    import time

    from mpi4py import MPI

    import _zelpy

    signal.signal(signal.SIGINT, signal.default_int_handler)
    comm = MPI.COMM_WORLD
    rank = comm.Get_rank()
    with open(sys.argv[1]) as f:
        job = json.load(f)
    marked, failed_at = [], []

    def progress(event):
        if not marked:
            marked.append(True)
            with open(os.path.join(job["folder"], f"started.{rank}"), "w") as f:
                f.write(str(os.getpid()))
        if rank == job["failing_rank"] and event["stage"] == job["fail_at"]:
            failed_at.append(time.monotonic())
            raise ValueError("progress failed")

    try:
        _zelpy.solve({"ready": job["ready"], "options": {**job["options"], "progress_callback": progress},
                      "runtime": {"use_mpi": True, "world_size": comm.Get_size(), "rank": rank}})
        outcome, message = "finished", ""
    except BaseException as error:
        outcome, message = type(error).__name__, str(error)
    with open(os.path.join(job["folder"], f"ended.{rank}"), "w") as f:
        json.dump({"outcome": outcome, "message": message, "ended": time.monotonic(), "failed_at": failed_at}, f)
""")

# Windows of 600 x 10,518,300 energies take minutes, so ranks that are told
# mid-window show that the notice does not wait for the window's end.
LONG_WINDOWS = {"swap_loop_enabled": False, "enumeration_exhaust_all": True, "enumeration_save_memory": True,
                "mpi_dynamic_chunking": True, "local_enumeration_limit": 600, "mpi_chunk_min": 600,
                "mpi_chunk_max": 600}
STRIDE_AGREEMENT = {"swap_loop_enabled": False, "enumeration_save_memory": True, "running_index_delta": -600,
                    "mpi_adaptive_stride_sync": True, "adaptive_stride_scale_secondary": False}


@pytest.mark.parametrize("options, signalled, failing, fail_at", [
    pytest.param(LONG_WINDOWS, [1], -1, "", id="scheduled-signal-one"),
    pytest.param(LONG_WINDOWS, [0, 1, 2], -1, "", id="scheduled-signal-all"),
    pytest.param(LONG_WINDOWS, [], 2, "solve.nested", id="scheduled-raise"),
    # Rank 1 fails right after the stride exchange of step 9; the others
    # learn of it in the exchange of step 19.
    pytest.param(STRIDE_AGREEMENT, [], 1, "solve.adaptive_stride", id="stride-raise"),
])
def test_one_stopping_rank_stops_every_rank(mpirun, tmp_path, options, signalled, failing, fail_at):
    n = 3
    # A signalled solve must be unable to end before its signal; a failing
    # one fails at an event of its own walk.
    ready = ENDLESS if signalled else LARGE
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"ready": ready, "options": options, "folder": str(tmp_path),
                               "failing_rank": failing, "fail_at": fail_at}))
    script = tmp_path / "stop.py"
    script.write_text(STOP_SCRIPT)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(_zelpy.__file__), env.get("PYTHONPATH")) if p)
    with subprocess.Popen([shutil.which("mpiexec"), "-n", str(n), sys.executable, str(script), str(job)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as child:
        try:
            marks = [tmp_path / f"started.{r}" for r in range(n)]
            deadline = time.monotonic() + RANK_TIMEOUT_SEC
            while not all(m.exists() and m.read_text() for m in marks):
                assert time.monotonic() < deadline and child.poll() is None, "ranks did not start"
                time.sleep(0.05)
            sent = time.monotonic()
            for r in signalled:
                os.kill(int(marks[r].read_text()), signal.SIGINT)
            _, err = child.communicate(timeout=RANK_TIMEOUT_SEC)
        except subprocess.TimeoutExpired:
            pytest.fail(f"ranks did not finish within {RANK_TIMEOUT_SEC} s")
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.communicate()
    assert child.returncode == 0, err
    ends = [json.loads((tmp_path / f"ended.{r}").read_text()) for r in range(n)]
    stopped = signalled or [failing]
    for rank, end in enumerate(ends):
        if rank in stopped:
            assert end["outcome"] == ("KeyboardInterrupt" if signalled else "ValueError")
        else:
            assert (end["outcome"], end["message"]) == (
                "RuntimeError", f"solve stopped: rank {stopped[0]} was interrupted or failed")
    # "About a second": a rank busy in a window asks its cancel check a
    # second into the window, then every quarter second; the bound leaves
    # room for three ranks on a loaded two-core machine.
    start = sent if signalled else ends[failing]["failed_at"][0]
    assert max(end["ended"] for end in ends) - start < 5.0


class BrokenWorld:
    """COMM_WORLD whose first use raises `error`; counts the uses."""

    def __init__(self, error):
        self.error, self.uses = error, 0

    def Get_size(self):
        self.uses += 1
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), RuntimeError("no launcher")])
@pytest.mark.parametrize("flag", ["mpi_dynamic_chunking", "mpi_adaptive_stride_sync"])
def test_errors_of_opening_the_world_pass_through(monkeypatch, error, flag):
    """Only a missing mpi4py means one rank (see above); an interrupt while
    the world opens is the caller's."""
    fake_mpi(monkeypatch, BrokenWorld(error))
    with pytest.raises(type(error)):
        _zelpy.solve({"ready": TINY, "options": {flag: True}})


@pytest.mark.parametrize("call", ["solve", "run"])
def test_input_that_is_not_utf8_raises_its_own_error_whatever_the_world_does(monkeypatch, call):
    """A rank whose input fails opens the world only to tell the others; a
    world that fails then does not hide the input's error."""
    world = BrokenWorld(RuntimeError("opened"))
    fake_mpi(monkeypatch, world)
    options = {"mpi_dynamic_chunking": True, "mpi_adaptive_stride_sync": True}
    with pytest.raises(UnicodeDecodeError):
        if call == "solve":
            _zelpy.solve({"ready": {**TINY, "output_prefix": b"MgO\xff"}, "options": options})
        else:
            _zelpy.run({"guide": rocksalt_guide_input(title=b"MgO\xff"), "solve": options})
    assert world.uses == 1


def test_the_example_on_two_processes_prints_the_one_process_report(mpirun):
    """The shipped example under the README's parallel command."""
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "run_solve.py"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(_zelpy.__file__), env.get("PYTHONPATH")) if p)
    reports = []
    for command in ([sys.executable, str(example)],
                    [shutil.which("mpiexec"), "-n", "2", sys.executable, "-m", "mpi4py", str(example)]):
        out, err, code = run_to_end(command, env)
        assert code == 0, err
        reports.append(out[out.index("configurations:"):])
    assert reports[0].startswith("configurations: 313600 (search space 313600)\n")
    assert reports[1] == reports[0]


# Each rank solves its own model (or all the same one; {"guide": ...} runs
# that guide input and solves its model), marks the start of
# its solve with its pid, and writes down how the solve ended. `absent_rank`
# opens MPI but never solves: it waits until every other rank has ended. The ranks leave
# without finalising MPI, which a rank that left an exchange could not do.
OUTCOME_SCRIPT = textwrap.dedent("""
    import json
    import os
    import signal
    import sys
    import time

    from mpi4py import MPI

    import _zelpy

    signal.signal(signal.SIGINT, signal.default_int_handler)
    with open(sys.argv[1]) as f:
        job = json.load(f)
    rank, size = MPI.COMM_WORLD.Get_rank(), MPI.COMM_WORLD.Get_size()
    folder = job["folder"]


    def leave_when_all_ended():
        # The launcher ends the whole job when one process exits.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(
                os.path.exists(os.path.join(folder, f"ended.{r}")) for r in range(size) if r != job.get("absent_rank")):
            time.sleep(0.05)
        os._exit(0)

    if rank == job.get("absent_rank"):
        leave_when_all_ended()
    ready = job["ready"][rank] if isinstance(job["ready"], list) else job["ready"]
    with open(os.path.join(folder, f"started.{rank}"), "w") as f:
        f.write(str(os.getpid()))
    end = {"outcome": "finished", "message": ""}
    runtime = {"use_mpi": True, "world_size": size, "rank": rank, **job["runtimes"].get(str(rank), {})}
    try:
        if "guide" in ready:  # a run input's guide part
            result = _zelpy.run({"guide": ready["guide"], "solve": job["options"], "runtime": runtime})["solve"]
        else:
            result = _zelpy.solve({"ready": ready, "options": job["options"], "runtime": runtime})
        end["reduction"] = result["local_reduction"]
    except BaseException as error:
        end["outcome"], end["message"] = type(error).__name__, str(error)
    end["ended"] = time.monotonic()
    with open(os.path.join(folder, f"ended.{rank}.tmp"), "w") as f:
        json.dump(end, f)
    os.replace(os.path.join(folder, f"ended.{rank}.tmp"), os.path.join(folder, f"ended.{rank}"))
    leave_when_all_ended()
""")


def launch_outcomes(tmp_path, n, ready, options, env=None, absent_rank=None, on_start=None, runtimes=None):
    """Runs OUTCOME_SCRIPT on n ranks; on_start(pids) runs once every solving
    rank has started; runtimes {rank: keys} changes a rank's runtime block.
    Returns the ends of the solving ranks by rank."""
    job = {"ready": ready, "options": options, "folder": str(tmp_path), "absent_rank": absent_rank,
           "runtimes": {str(r): keys for r, keys in (runtimes or {}).items()}}
    solving = [r for r in range(n) if r != absent_rank]
    return collect_rank_ends(tmp_path, n, OUTCOME_SCRIPT, job, solving, env=env, on_start=on_start)


def collect_rank_ends(tmp_path, n, script_text, job, solving, env=None, on_start=None):
    """Runs `script_text` with the `job` dict on n ranks under mpiexec and
    waits until each rank of `solving` has written its file ended.<rank>;
    on_start(pids) runs once each of them has written started.<rank>.
    Returns the ends by rank; a rank that dies or takes longer than
    RANK_TIMEOUT_SEC fails the test."""
    (tmp_path / "job.json").write_text(json.dumps(job))
    script = tmp_path / "ranks.py"
    script.write_text(script_text)
    if env is None:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(_zelpy.__file__), env.get("PYTHONPATH")) if p)
    ends = {}
    with subprocess.Popen([shutil.which("mpiexec"), "-n", str(n), sys.executable, str(script),
                           str(tmp_path / "job.json")], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, start_new_session=True) as child:
        try:
            deadline = time.monotonic() + RANK_TIMEOUT_SEC
            if on_start is not None:
                marks = [tmp_path / f"started.{r}" for r in solving]
                while not all(m.exists() and m.read_text() for m in marks):
                    assert time.monotonic() < deadline and child.poll() is None, "ranks did not start"
                    time.sleep(0.05)
                on_start([int(m.read_text()) for m in marks])
            while True:
                exited = child.poll() is not None
                for r in solving:
                    if r not in ends and (tmp_path / f"ended.{r}").exists():
                        ends[r] = json.loads((tmp_path / f"ended.{r}").read_text())
                missing = sorted(set(solving) - set(ends))
                if not missing:
                    break
                assert not exited, f"ranks {missing} died: " + child.stderr.read()
                assert time.monotonic() < deadline, f"ranks {missing} did not end"
                time.sleep(0.05)
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    return ends


# NESTED with one Li fewer: a different search.
OTHER_NESTED = rocksalt_ready([recipe("Mg", 2.0, 8, ("Li", 1.0, 1), ("Al", 3.0, 1)),
                               recipe("O", -2.0, 4, ("F", -1.0, 1))])
UNREADABLE = {k: v for k, v in NESTED.items() if k != "atoms"}
STRIDE_SYNC = {"swap_loop_enabled": False, "running_index_delta": -600, "mpi_adaptive_stride_sync": True}


@pytest.mark.parametrize("options", [pytest.param(SCHEDULED, id="scheduled"),
                                     pytest.param(STRIDE_SYNC, id="stride-agreement")])
def test_ranks_given_different_searches_fail_in_their_first_exchange(mpirun, tmp_path, options):
    ends = launch_outcomes(tmp_path, 3, [NESTED, NESTED, OTHER_NESTED], {**options, "enumeration_exhaust_all": True})
    assert [(e["outcome"], e["message"]) for e in ends.values()] == [
        ("RuntimeError", "solve stopped: rank 2 was given a different model or search options than ranks 0, 1")] * 3


def test_reductions_of_different_searches_are_not_combined(mpirun, tmp_path):
    """Static slices exchange nothing: the combination refuses them."""
    ends = launch_outcomes(tmp_path, 3, [NESTED, NESTED, OTHER_NESTED], {"swap_loop_enabled": False})
    reductions = [ends[r]["reduction"] for r in range(3)]
    message = "rank 2 was given a different model or search options than ranks 0, 1"
    with pytest.raises(RuntimeError, match="^combine_local_reductions: " + message):
        _zelpy.combine_local_reductions(reductions)
    with pytest.raises(RuntimeError, match="^combine_local_reduction_scalars: " + message):
        _zelpy.combine_local_reduction_scalars([_zelpy.extract_local_reduction_scalars(r) for r in reductions])
    (tmp_path / "same").mkdir()
    same = launch_outcomes(tmp_path / "same", 3, NESTED, {"swap_loop_enabled": False})
    assert _zelpy.combine_local_reductions([same[r]["reduction"] for r in range(3)])["contributing_ranks"] == 3


GUIDED = {"guide": rocksalt_guide_input()}
FLAT_CELL = {"guide": rocksalt_guide_input(lengths=(0.0, 0.0, 0.0))}  # the guide's Ewald sum refuses it
NO_STRUCTURE = {"guide": {k: v for k, v in rocksalt_guide_input().items() if k != "structure"}}


@pytest.mark.parametrize("options", [pytest.param(SCHEDULED, id="scheduled"),
                                     pytest.param(STRIDE_SYNC, id="stride-agreement")])
@pytest.mark.parametrize("inputs, error", [
    pytest.param([NESTED, UNREADABLE, NESTED], "KeyError", id="solve-unread-model"),
    pytest.param([GUIDED, NO_STRUCTURE, GUIDED], "KeyError", id="run-unread-guide-input"),
    pytest.param([GUIDED, FLAT_CELL, GUIDED], "RuntimeError", id="run-failing-guide"),
])
def test_a_rank_whose_input_fails_stops_the_others(mpirun, tmp_path, options, inputs, error):
    """Without -m mpi4py: the failing rank still meets the others in their
    first exchange."""
    ends = launch_outcomes(tmp_path, 3, inputs, {**options, "enumeration_exhaust_all": True})
    assert ends[1]["outcome"] == error
    for r in (0, 2):
        assert (ends[r]["outcome"], ends[r]["message"]) == (
            "RuntimeError", "solve stopped: rank 1 was interrupted or failed")


# 2 x 2 configurations, Li on two Mg sites (primary, the first of a tie) and F
# on two O sites: four ranks, two of which hold no primary candidate.
FOUR = rocksalt_ready([recipe("Mg", 2.0, 2, ("Li", 1.0, 1)), recipe("O", -2.0, 2, ("F", -1.0, 1))])


@pytest.mark.parametrize("options, sampled", [
    pytest.param({}, [True, True, False, False], id="static-slices"),
    pytest.param({**SCHEDULED, "swap_loop_enabled": True}, [True, False, False, False], id="scheduled"),
])
def test_ranks_without_work_combine_to_the_space_once(mpirun, tmp_path, options, sampled):
    """With the swap stage on, the ranks without work count nothing."""
    ends = launch_outcomes(tmp_path, 4, FOUR, {**options, "enumeration_exhaust_all": True})
    reductions = [ends[r]["reduction"] for r in range(4)]
    assert [r["has_samples"] for r in reductions] == sampled
    g = _zelpy.combine_local_reductions(reductions)
    assert (g["global_energy_table"]["count"], g["contributing_ranks"], g["missing_ranks"]) == (4, sum(sampled), 0)
    assert g["any_has_more"] is False
    # Three of the four ranks are not the whole world.
    partial = _zelpy.combine_local_reduction_scalars(reductions[1:])
    assert (partial["missing_ranks"], partial["any_has_more"]) == (1, False)  # said by missing_ranks alone
    with pytest.raises(RuntimeError, match=r"^combine_local_reductions: rank 1 is given twice \(initial_offset=0\)$"):
        _zelpy.combine_local_reductions(reductions + reductions[1:2])


@pytest.mark.parametrize("runtime, message", [
    pytest.param({"rank": 5}, "solve: runtime rank=5 is outside world_size=2 (ranks 0 to 1)", id="rank-outside"),
    pytest.param({"world_size": 0}, "solve: runtime world_size=0 must be 1 or more (rank=1)", id="world-0"),
])
def test_a_rank_outside_its_world_is_refused_and_stops_the_others(mpirun, tmp_path, runtime, message):
    ends = launch_outcomes(tmp_path, 2, NESTED, {**SCHEDULED, "enumeration_exhaust_all": True},
                           runtimes={1: runtime})
    assert (ends[1]["outcome"], ends[1]["message"]) == ("RuntimeError", message)
    assert (ends[0]["outcome"], ends[0]["message"]) == ("RuntimeError", "solve stopped: rank 1 was interrupted or failed")


def test_ctrl_c_reaches_a_rank_waiting_for_a_peer_that_never_comes(mpirun, tmp_path):
    sent = []

    def interrupt(pids):
        # Rank 1 never comes, so rank 0 cannot leave its first exchange
        # before the signal, however long this takes.
        time.sleep(1.0)
        sent.append(time.monotonic())
        os.kill(pids[0], signal.SIGINT)

    ends = launch_outcomes(tmp_path, 2, NESTED, {**SCHEDULED, "enumeration_exhaust_all": True}, absent_rank=1,
                           on_start=interrupt)
    assert ends[0]["outcome"] == "KeyboardInterrupt"
    # About a second; the bound leaves room for a loaded two-core machine.
    assert ends[0]["ended"] - sent[0] < 5.0


SOLVE_WITH_HOOK = ("import json, sys, _zelpy; "
                   "_zelpy.solve({'ready': json.loads(sys.argv[1]), 'options': {'mpi_dynamic_chunking': True}})")


@pytest.mark.parametrize("command", [
    pytest.param(["-c", SOLVE_WITH_HOOK, json.dumps(TINY)], id="hook-maker"),
    pytest.param([str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "run_solve.py")], id="example"),
])
def test_without_mpi4py_every_launched_process_refuses_to_run_alone(mpirun, tmp_path, command):
    """A Python whose mpi4py cannot load, under a real launcher of two."""
    blocked = tmp_path / "blocked" / "mpi4py"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text('raise ImportError("mpi4py is blocked here")\n')
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(blocked.parent), os.path.dirname(_zelpy.__file__),
                                                    env.get("PYTHONPATH")) if p)
    out, err, code = run_to_end([shutil.which("mpiexec"), "-n", "2", sys.executable] + command, env)
    assert code != 0
    assert out.count("configurations:") == 0
    assert err.count("mpi4py cannot be imported: mpi4py is blocked here") == 2, err
    assert "PMI_SIZE=2" in err


# What every script of the stop tests starts with: each rank knows the job,
# the others' pids, writes its marks whole, and at its end waits for the
# others, since the launcher ends the whole job when one process exits.
ENDS_PRELUDE = textwrap.dedent("""
    import json
    import os
    import signal
    import sys
    import time

    from mpi4py import MPI

    import _zelpy

    signal.signal(signal.SIGINT, signal.default_int_handler)
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    with open(sys.argv[1]) as f:
        job = json.load(f)
    folder = job["folder"]
    pids = comm.allgather(os.getpid())


    def write_mark(name, text):
        # Renamed into place, so the test never reads half a file.
        path = os.path.join(folder, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)


    def end_and_leave(record):
        write_mark(f"ended.{rank}", json.dumps(record))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not all(
                os.path.exists(os.path.join(folder, f"ended.{r}")) for r in range(size)):
            time.sleep(0.05)
        os._exit(0)
""")


# Rank 1 interrupts rank 0 at its first progress event of the stage asked
# for and then holds itself back with SIGSTOP, as a descheduled rank would
# be; the test resumes it only once rank 0 has left its solve. Every rank
# then solves again, as a driver loop that caught the stop does.
RETRY_SCRIPT = ENDS_PRELUDE + textwrap.dedent("""
    write_mark(f"started.{rank}", str(os.getpid()))
    sent = []


    def progress(event):
        if rank == 1 and not sent and event["stage"] == job["stop_at"]:
            sent.append(True)
            os.kill(pids[0], signal.SIGINT)
            write_mark("held.1", str(os.getpid()))
            os.kill(os.getpid(), signal.SIGSTOP)

    ends = []
    for call in range(2):
        options = {**job["options"], **({"progress_callback": progress} if call == 0 else {})}
        end = {"outcome": "finished", "message": ""}
        try:
            result = _zelpy.solve({"ready": job["ready"], "options": options,
                                   "runtime": {"use_mpi": True, "world_size": size, "rank": rank}})
            end["reduction"] = _zelpy.extract_local_reduction_scalars(result["local_reduction"])
        except BaseException as error:
            end["outcome"], end["message"] = type(error).__name__, str(error)
        ends.append(end)
        if call == 0:
            write_mark(f"first.{rank}", str(os.getpid()))
    end_and_leave({"ends": ends, "sent": sent})
""")


def stopped_by_signal(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2] == "T"


@pytest.mark.parametrize("options, stop_at", [
    pytest.param({**SCHEDULED, "enumeration_exhaust_all": True}, "solve.chunk", id="scheduled"),
    # Stride 1 throughout: every slice is walked whole.
    pytest.param({**STRIDE_AGREEMENT, "enumeration_exhaust_all": True, "adaptive_stride_override_9": 1,
                  "adaptive_stride_override_19": 1}, "solve.adaptive_stride", id="stride-agreement"),
])
def test_a_solve_after_a_stop_with_a_late_peer_walks_the_whole_space(mpirun, tmp_path, options, stop_at):
    """Rank 0 is interrupted while rank 1, held back, is late to their next
    exchange: rank 0 leaves after its grace period, and the stop ends every
    rank. The next solve of every rank meets nothing the stopped one left
    and prices each configuration once."""
    n = 3

    def resume_rank_1_once_rank_0_left(pids):
        deadline = time.monotonic() + RANK_TIMEOUT_SEC
        held, left = tmp_path / "held.1", tmp_path / "first.0"
        while not (held.exists() and stopped_by_signal(pids[1]) and left.exists()):
            assert time.monotonic() < deadline, "rank 1 was not held back or rank 0 did not leave"
            time.sleep(0.01)
        os.kill(pids[1], signal.SIGCONT)

    job = {"ready": NESTED, "options": options, "folder": str(tmp_path), "stop_at": stop_at}
    ends = collect_rank_ends(tmp_path, n, RETRY_SCRIPT, job, range(n), on_start=resume_rank_1_once_rank_0_left)
    assert ends[1]["sent"] == [True]
    first = [(ends[r]["ends"][0]["outcome"], ends[r]["ends"][0]["message"]) for r in range(n)]
    assert first == [("KeyboardInterrupt", "")] + [
        ("RuntimeError", "solve stopped: rank 0 was interrupted or failed")] * 2
    again = [ends[r]["ends"][1] for r in range(n)]
    assert [e["outcome"] for e in again] == ["finished"] * n, again
    combined = _zelpy.combine_local_reduction_scalars([e["reduction"] for e in again])
    assert combined["global_energy_table"]["count"] == combined["total_processed_candidates"] == 168 * 4
    assert (combined["missing_ranks"], combined["any_has_more"]) == (0, False)
