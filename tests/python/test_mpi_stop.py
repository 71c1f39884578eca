"""Ctrl-C to the ranks of a collective solve under mpiexec: whichever ranks
take the signal and wherever they take it, every rank ends at once, the
interrupted ones with KeyboardInterrupt and the others naming them. A stop
protocol that can wait for a message nobody sends hangs in some runs only,
so every case runs several times (ZEL_STOP_REPEATS, 4 by default)."""
import os
import textwrap

import pytest

from test_mpi import ENDS_PRELUDE, LARGE, collect_rank_ends, mpirun  # noqa: F401 (mpirun: the fixture that skips without MPI)

# Rank 0 sends the signals from inside its own solve, at its first progress
# event of the stage asked for, so no solve can have ended before them; each
# case of the table below is built so that this event comes at any speed.
# Every rank writes down how its solve ended, then waits for the others: the
# launcher ends the whole job when one exits.
SIGNAL_SCRIPT = ENDS_PRELUDE + textwrap.dedent("""
    sent = []


    def launcher():
        pid = os.getppid()
        while pid > 1:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            if stat[stat.index("(") + 1:stat.rindex(")")].startswith("mpiexec"):
                return pid
            pid = int(stat[stat.rindex(")") + 2:].split()[1])
        raise RuntimeError("no mpiexec above this rank")


    def progress(event):
        if rank == 0 and not sent and event["stage"] == job["signal_at"]:
            sent.append(time.monotonic())
            if job["signalled"] == "launcher":
                os.kill(launcher(), signal.SIGINT)
                return
            # Rank 0 last: its own signal ends this callback.
            for r in sorted(job["signalled"], key=lambda r: r == 0):
                os.kill(pids[r], signal.SIGINT)

    end = {"outcome": "finished", "message": ""}
    try:
        _zelpy.solve({"ready": job["ready"], "options": {**job["options"], "progress_callback": progress},
                      "runtime": {"use_mpi": True, "world_size": size, "rank": rank}})
    except BaseException as error:
        end["outcome"], end["message"] = type(error).__name__, str(error)
    end["ended"], end["sent"] = time.monotonic(), sent
    end_and_leave(end)
""")

# Rank 0 is served first in every round of a scheduled walk: its first window
# ends in a "solve.chunk" event.
SCHEDULED = {"swap_loop_enabled": False, "enumeration_exhaust_all": True, "enumeration_save_memory": True,
             "mpi_dynamic_chunking": True, "mpi_chunk_min": 4, "mpi_chunk_max": 64, "mpi_scheduler_heartbeat": 4,
             "local_enumeration_limit": 4}
# Under a budget rank 0's first such window comes after the 20 monitoring
# rounds, if they leave a candidate of the 8008. They take 10 per rank at
# stride 1, then 10 at each rank's stride of step 9, its share (2670) times
# its measured window cost over the 600 s left, so they cross the slice only
# if that stride reaches 266, that is if ten windows took a rank about 300 s,
# far beyond the test's time bound. With the secondary recipe's 8008
# combinations multiplied into the cost (the default), the stride reached
# hundreds on a busy machine and the walk ended without the event.
BUDGET = {"running_index_delta": -600, "adaptive_stride_scale_secondary": False}
# The signals go out after the exchange of monitoring step 9, which rank 0's
# slice of 2670 candidates reaches at stride 1, and before the one of step
# 19, the last: rank 0 sends them before it enters it.
STRIDE_AGREED = {"swap_loop_enabled": False, "enumeration_save_memory": True, "running_index_delta": -600,
                 "mpi_adaptive_stride_sync": True, "adaptive_stride_scale_secondary": False}
REPEATS = int(os.environ.get("ZEL_STOP_REPEATS", "4"))
# "About a second", with room for four ranks on a loaded 2-core machine.
ENDED_WITHIN_SEC = 5.0


@pytest.mark.parametrize("repeat", range(REPEATS))
@pytest.mark.parametrize("n, options, signal_at, signalled", [
    pytest.param(3, SCHEDULED, "solve.chunk", [0, 1, 2], id="scheduled-all"),
    pytest.param(3, SCHEDULED, "solve.chunk", [1], id="scheduled-one"),
    pytest.param(4, SCHEDULED, "solve.chunk", [0, 1, 2, 3], id="scheduled-4-all"),
    pytest.param(2, SCHEDULED, "solve.chunk", "launcher", id="scheduled-launcher"),
    pytest.param(3, {**SCHEDULED, **BUDGET}, "solve.chunk", [0, 1, 2], id="scheduled-budget-all"),
    pytest.param(3, {**SCHEDULED, **BUDGET}, "solve.chunk", [2], id="scheduled-budget-one"),
    pytest.param(3, STRIDE_AGREED, "solve.adaptive_stride", [0, 1, 2], id="stride-agreed-all"),
    pytest.param(3, STRIDE_AGREED, "solve.adaptive_stride", [1], id="stride-agreed-one"),
])
def test_ctrl_c_ends_every_rank_of_a_collective_solve(mpirun, tmp_path, n, options, signal_at, signalled, repeat):
    job = {"ready": LARGE, "options": options, "folder": str(tmp_path), "signal_at": signal_at,
           "signalled": signalled}
    ends = collect_rank_ends(tmp_path, n, SIGNAL_SCRIPT, job, range(n))
    assert ends[0]["sent"], f"rank 0 sent no signal: its solve ended before its first {signal_at!r} event"
    interrupted = range(n) if signalled == "launcher" else signalled
    names = ", ".join(map(str, interrupted))
    stopped = f"solve stopped: rank {names} was interrupted or failed"
    for r, end in sorted(ends.items()):
        expected = ("KeyboardInterrupt", "") if r in interrupted else ("RuntimeError", stopped)
        assert (end["outcome"], end["message"]) == expected, r
    assert max(end["ended"] for end in ends.values()) - ends[0]["sent"][0] < ENDED_WITHIN_SEC
