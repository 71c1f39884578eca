"""Every number the module reads or writes is the same under a decimal-comma
locale as under the C locale: the readers, the guide and its log lines, a
solve with its "[SOLVE] " and "[SWAP] " lines, the writers, the local
optimisers and the refusals that quote numbers, run in a child process per locale and compared byte for byte."""

import ast
import locale
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
ROOT = TESTS.parent.parent
COMMA_LOCALE = "de_DE.UTF-8"

CHILD = r"""
import json, locale, pathlib, sys
name, tests, root, scratch = sys.argv[1:5]
locale.setlocale(locale.LC_ALL, name)
if name != "C":
    assert locale.localeconv()["decimal_point"] == ",", "not a decimal-comma locale"
sys.path.insert(0, tests)
import _zelpy
from conftest import IDENTITY, INVERSION, STRUCTURE, pool_options, ready_model, spec, with_fluorine

data = pathlib.Path(root) / "tests" / "data"
example = json.loads((pathlib.Path(root) / "examples" / "mgo_li_f_ready.json").read_text())
guider_head = ("Target Li 0.125 Na 0.125 Mn 0.5 O 0.25\nNTargetSites 8\n"
               "====InputFilename_Prefix_SapceGroup_Recipe_List====\nP out 1 (Li -> Na)\nSTOP\n")
out = {}

def record(key, call):
    try:
        out[key] = call()
    except Exception as e:
        out[key] = ("raised", type(e).__name__, str(e))

def written(file_name, text):
    path = pathlib.Path(scratch) / file_name
    path.write_text(text)
    return str(path)

def quiet_solve(ready, **options):
    result = _zelpy.solve({"ready": ready, "options": {"enumeration_save_memory": True, **options}})
    del result["summary"]["total_cpu_time"]  # the one clock reading
    return result

record("guider", lambda: _zelpy.parse_guider_text_file(str(data / "guider_basic.txt")))
record("guider_comma", lambda: _zelpy.parse_guider_text_file(written("comma.txt", guider_head + "ShellWidth 0,5\n")))
record("guider_bad", lambda: _zelpy.parse_guider_text_file(written("bad.txt", guider_head + "ChopLevel x\n")))
record("guide_input", lambda: _zelpy.parse_guider_text_to_guide_input(str(data / "guider_basic.txt")))
written("POSCAR", "t\n1\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0.5 0.25 y\n")
record("poscar_bad", lambda: _zelpy.parse_guider_text_to_guide_input(
    written("g.txt", guider_head.replace("P out", "POSCAR out"))))
record("wyc", lambda: _zelpy.parse_wyc_file(str(data / "wyc_three_entries.wyc")))
record("spec", lambda: _zelpy.parse_add_sites_monte_carlo_spec(str(data / "add_sites_two_kinds.txt")))
guided = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(data / "guider_runnable.txt")))
record("guide", lambda: guided)
record("guide_added_ions", lambda: _zelpy.guide(with_fluorine([IDENTITY, INVERSION])))
record("ready_text", lambda: _zelpy.write_ready_file_text(guided["ready"]))
record("poscar_text", lambda: _zelpy.write_poscar_text(example))
record("solve", lambda: quiet_solve(example, local_enumeration_limit=2, max_swap=3))
record("swap_loop", lambda: _zelpy.compute_swap_loop(ready_model()))
record("generalized_swap", lambda: _zelpy.compute_generalized_swap_loop(ready_model(), pool_options(number_starts=2)))
record("monte_carlo", lambda: _zelpy.run_add_sites_monte_carlo(STRUCTURE, spec(), {"random_seed": 3}))
# Refusals that quote numbers: a size beyond memory and a lattice that cannot be summed.
record("memory_refusal", lambda: _zelpy.compute_add_ions({"a": [4, 0, 0], "b": [0, 4, 0], "c": [0, 0, 4]}, [],
                                                         [IDENTITY], 2**31 - 1, {}))
# a leans on b (not along it, which would put atoms on one site) and makes the cell too thin.
record("lattice_refusal", lambda: quiet_solve(dict(example, lattice=dict(example["lattice"], a=[1e-12, 1.0, 0.0]))))
record("coincidence_refusal", lambda: quiet_solve(dict(example, atoms=example["atoms"] + example["atoms"][1:2])))
print(repr(out))
"""


def results_under(locale_name, scratch):
    scratch.mkdir()
    done = subprocess.run([sys.executable, "-c", CHILD, locale_name, str(TESTS), str(ROOT), str(scratch)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def comma_locale_available():
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, COMMA_LOCALE)
        return True
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_ALL, saved)


@pytest.mark.skipif(not comma_locale_available(), reason=f"{COMMA_LOCALE} is not installed")
def test_results_under_a_decimal_comma_locale_match_the_c_locale(tmp_path):
    c_text = results_under("C", tmp_path / "c")
    comma_text = results_under(COMMA_LOCALE, tmp_path / "comma")
    assert comma_text == c_text.replace(str(tmp_path / "c"), str(tmp_path / "comma"))
    # The cases ran to their results, and "0,5" is no number in either locale.
    results = ast.literal_eval(c_text)
    scratch = tmp_path / "c"
    assert results["guider_comma"] == ("raised", "ValueError",
                                       f'stold (in {scratch / "comma.txt"}, line 6): "0,5" is not a number')
    assert results["guider_bad"] == ("raised", "ValueError",
                                     f'stold (in {scratch / "bad.txt"}, line 6): "x" is not a number')
    assert results["poscar_bad"] == ("raised", "ValueError",
                                     f'stold (in {scratch / "POSCAR"}, line 9): "y" is not a number')
    assert "[SOLVE] enumeration_local_min=" in "\n".join(results["solve"]["messages"])
    assert [key for key, value in results.items() if isinstance(value, tuple)] == [
        "guider_comma", "guider_bad", "poscar_bad", "memory_refusal", "lattice_refusal", "coincidence_refusal"]
    assert results["memory_refusal"][1] == "MemoryError" and "e+" in results["memory_refusal"][2]
    assert results["lattice_refusal"][1] == "RuntimeError" and "a=(2e-12, 2, 0)" in results["lattice_refusal"][2]
    assert results["coincidence_refusal"][1] == "RuntimeError" and "lie on one site" in results["coincidence_refusal"][2]
