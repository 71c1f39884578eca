"""The text-format readers offered to Python: guider text, its guide and run
inputs, wyc files and add-sites Monte Carlo specs, read from paths."""

import collections
import os
import pathlib

import pytest

import _zelpy

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
GUIDER = str(DATA / "guider_basic.txt")
WYC = str(DATA / "wyc_three_entries.wyc")
SPEC = str(DATA / "add_sites_two_kinds.txt")

MINIMAL_GUIDER = (
    "Target Li 0.5 O 0.2 Li 0.3\nNTargetSites 8\n"
    "====InputFilename_Prefix_SapceGroup_Recipe_List====\nPOSCAR out 1 (Li -> Na)\nSTOP\n"
)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def test_guider_text_dictionary():
    g = _zelpy.parse_guider_text_file(GUIDER)
    assert list(g) == ["target_fractions", "number_fixed_at", "n_target_sites", "options", "ion_list",
                       "recipe_lines", "sections", "scalar_fields", "sh_header_for_zel", "sh_header_for_vasp",
                       "unknown_lines"]
    assert g["target_fractions"] == {"Li": 0.25, "Mn": 0.5, "O": 0.25}
    assert g["number_fixed_at"] == "O" and g["n_target_sites"] == 64
    assert g["options"] == {
        "n_random_seeds": 150, "shell_width": 1.25, "wyc_identity_length": 0.2, "abc_weights": [1.0, 2.0, 3.0],
        "chop_level": 12.0, "target_cpu_time_sec": 900, "strict_no_added_sites": True,
        "skip_rg_optimization": False, "skip_ewald_evaluation": True,
    }
    assert list(g["options"])[-1] == "skip_ewald_evaluation"
    assert g["ion_list"] == {"Li": 1.0, "Mn": 3.5, "O": -2.0}
    first = g["recipe_lines"][0]
    assert list(first) == ["poscar_filename", "output_prefix", "space_group", "declared_n_recipe", "recipes",
                           "raw_line"]
    assert first["recipes"] == [{"from": "Mn", "to": ["Mn", "Li"]}, {"from": "O", "to": ["O", "vac"]}]
    assert (first["space_group"], first["declared_n_recipe"]) == (225, 2)
    assert g["sections"][4] == {"header": "====Settings====", "lines": ["VASPNPAR 4"]}
    assert g["scalar_fields"][11] == {"key": "OutputFilename", "value": "run  output.log"}
    assert g["sh_header_for_zel"] == ["#!/bin/sh", "  indented line", ""]
    assert g["unknown_lines"][1] == "UnknownKey 5"


def test_repeated_kind_keeps_first_place_and_last_value(tmp_path):
    ions = "====IonList====\nO -2\nLi 1\nO -1\nSTOP\n"
    g = _zelpy.parse_guider_text_file(write(tmp_path, "g.txt", MINIMAL_GUIDER + ions))
    assert list(g["target_fractions"].items()) == [("Li", 0.3), ("O", 0.2)]
    assert list(g["ion_list"].items()) == [("O", -1.0), ("Li", 1.0)]


def test_guide_input_dictionary_carries_the_fixed_factor():
    guide = _zelpy.parse_guider_text_to_guide_input(guider_path=GUIDER)
    assert list(guide) == ["structure", "composition", "charges", "recipes", "symmetry", "options",
                           "supercell_expansion"]
    assert guide["structure"]["title"] == "LiMnO"
    assert guide["composition"]["entries"] == [{"kind": "Li", "count": 16}, {"kind": "Mn", "count": 32},
                                               {"kind": "O", "count": 16}]
    assert guide["symmetry"] == {"space_group": 225, "wyc_operations": [], "from_spglib": False}
    assert "fixed_rg_find_factor" in guide["options"] and guide["options"]["fixed_rg_find_factor"] is None
    assert guide["supercell_expansion"] is None


def test_run_input_has_default_solve_and_one_rank():
    run_input = _zelpy.parse_guider_text_to_run_input(GUIDER, "")
    assert list(run_input) == ["guide", "solve", "runtime"]
    assert run_input["guide"] == _zelpy.parse_guider_text_to_guide_input(GUIDER)
    assert run_input["solve"] == {}
    assert list(run_input["runtime"].items()) == [("use_mpi", False), ("world_size", 1), ("rank", 0)]


def test_base_dir_places_the_poscar_file(tmp_path):
    guider = write(tmp_path, "g.txt", MINIMAL_GUIDER.replace("POSCAR out", "poscar_scaled_direct.vasp out"))
    with pytest.raises(RuntimeError, match="^Could not open POSCAR file: " + str(tmp_path)):
        _zelpy.parse_guider_text_to_guide_input(guider)
    assert len(_zelpy.parse_guider_text_to_guide_input(guider, str(DATA))["structure"]["sites"]) == 4


def test_add_sites_spec_dictionary():
    spec = _zelpy.parse_add_sites_monte_carlo_spec(SPEC)
    assert list(spec) == ["present", "n_add_kind", "add_meshes", "min_distance_between_added_sites",
                          "n_monte_carlo", "monte_carlo_monitor_index", "added_kinds"]
    assert spec["present"] is True and spec["n_add_kind"] == 2
    assert spec["add_meshes"] == [0.5, 0.25, 1.0]
    assert (spec["min_distance_between_added_sites"], spec["n_monte_carlo"], spec["monte_carlo_monitor_index"]) \
        == (1.5, -20, 5)
    assert spec["added_kinds"][0] == {"kind": "Li", "n_added": 2, "oxidation": 1.0, "neighbor_kinds": []}
    assert list(spec["added_kinds"][1]["neighbor_kinds"][0].items()) == [
        ("kind", "O"), ("doxidation", -0.5), ("dist_min", 1.8), ("dist_max", 2.6)]


def test_add_sites_spec_without_count_line(tmp_path):
    spec = _zelpy.parse_add_sites_monte_carlo_spec(write(tmp_path, "s.txt", "# no count line\nAddMeshes 1 1 1\n"))
    assert spec == {"present": False, "n_add_kind": 0, "add_meshes": [0.0, 0.0, 0.0],
                    "min_distance_between_added_sites": 0.0, "n_monte_carlo": 0, "monte_carlo_monitor_index": 0,
                    "added_kinds": []}


def test_wyc_dictionaries(tmp_path):
    wyc = _zelpy.parse_wyc_file(path=WYC)
    assert list(wyc) == ["header_key", "declared_n_wyc", "entries"]
    assert (wyc["header_key"], wyc["declared_n_wyc"], len(wyc["entries"])) == ("NWYC", 3, 3)
    assert wyc["entries"][1] == {"label": "mirror",
                                 "matrix": [[-1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.5]]}

    symmetry = _zelpy.parse_wyc_file_to_symmetry_model(WYC, space_group=12)
    assert list(symmetry) == ["space_group", "from_spglib", "wyc_operations"]
    assert symmetry["space_group"] == 12 and symmetry["from_spglib"] is False
    assert symmetry["wyc_operations"] == [entry["matrix"] for entry in wyc["entries"]]

    empty = _zelpy.parse_wyc_file_to_symmetry_model(write(tmp_path, "w.wyc", "NWYC 0\n"), 1)
    assert empty == {"space_group": 1, "from_spglib": False, "wyc_operations": []}


READERS = [
    pytest.param(_zelpy.parse_guider_text_file, "Could not open guider text file: ", id="guider"),
    pytest.param(_zelpy.parse_guider_text_to_guide_input, "Could not open guider text file: ", id="guide-input"),
    pytest.param(_zelpy.parse_guider_text_to_run_input, "Could not open guider text file: ", id="run-input"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "Could not open solver text file: ", id="spec"),
    pytest.param(_zelpy.parse_wyc_file, "Could not open wyc file: ", id="wyc"),
    pytest.param(lambda path: _zelpy.parse_wyc_file_to_symmetry_model(path, 1), "Could not open wyc file: ",
                 id="symmetry"),
]


@pytest.mark.parametrize("read, message", READERS)
def test_missing_file_is_a_runtime_error(tmp_path, read, message):
    path = str(tmp_path / "absent.txt")
    with pytest.raises(RuntimeError) as raised:
        read(path)
    assert str(raised.value) == message + path


@pytest.mark.parametrize("read, message", READERS)
def test_path_with_a_nul_byte_names_no_file(read, message):
    # The part before the NUL byte is a readable file of each kind; it must not be read.
    existing = {"Could not open guider text file: ": GUIDER, "Could not open solver text file: ": SPEC,
                "Could not open wyc file: ": WYC}[message]
    for path in (existing + "\0.txt", os.fsencode(existing) + b"\0.txt"):
        with pytest.raises(RuntimeError) as raised:
            read(path)
        assert str(raised.value) == message + existing + "\\0.txt"


@pytest.mark.parametrize("read, message", READERS)
def test_missing_file_named_in_bytes_that_are_not_utf8(tmp_path, read, message):
    path = os.path.join(os.fsencode(tmp_path), b"caf\xe9-\xff.txt")
    with pytest.raises(RuntimeError) as raised:
        read(path)
    assert str(raised.value) == message + str(tmp_path) + "/caf\\xe9-\\xff.txt"


def test_number_errors_keep_their_class_in_files_named_by_bytes_that_are_not_utf8(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"\xff.txt")
    with open(path, "wb") as f:
        f.write(b"Target Li 0.5 O 0.5\nNTargetSites x\n")
    with pytest.raises(ValueError) as raised:
        _zelpy.parse_guider_text_file(path)
    assert str(raised.value) == f'stoi (in {tmp_path}/\\xff.txt, line 2): "x" is not an integer'


# Every line of a guider text reaches Python in the dictionary of the file as
# read, so bytes that are not UTF-8 are refused where they stand, alike by
# every guider reader: a comment, or a POSCAR name in another encoding.
@pytest.mark.parametrize("read", [_zelpy.parse_guider_text_file, _zelpy.parse_guider_text_to_guide_input,
                                  _zelpy.parse_guider_text_to_run_input])
@pytest.mark.parametrize("text, line", [
    pytest.param(b"# Mg dot\xe9 with Li\n" + MINIMAL_GUIDER.encode(), 1, id="comment"),
    pytest.param(MINIMAL_GUIDER.replace("POSCAR out", "\xff.vasp out").encode("latin-1"), 4, id="poscar-name"),
])
def test_guider_text_that_is_not_utf8_is_refused_where_it_stands(tmp_path, read, text, line):
    guider = os.path.join(os.fsencode(tmp_path), b"g.txt")
    with open(guider, "wb") as f:
        f.write(text)
    with pytest.raises(RuntimeError) as raised:
        read(guider)
    assert str(raised.value) == f"Guider text is not UTF-8 (in {tmp_path}/g.txt, line {line}): save the file as UTF-8"


def guide_input_of_poscar(poscar_path):
    """Reads a guider text naming the POSCAR file beside it."""
    guider = pathlib.Path(poscar_path).with_name("guider.txt")
    guider.write_text(MINIMAL_GUIDER.replace("POSCAR out", pathlib.Path(poscar_path).name + " out"))
    return _zelpy.parse_guider_text_to_guide_input(str(guider))


SPEC_HEAD = ("NAddKind 1\nAddMeshes 0.5 0.5 0.5\nMinDistanceBetweenAddedSites 1\nNMonteCarlo 3\n"
             "MonteCarloMonitorIndex 1\n")
POSCAR_HEAD = "cell\n1.0\n4 0 0\n0 4 0\n0 0 4\n"
RECIPE_HEAD = "Target Li 1\nNTargetSites 8\n====InputFilename_Prefix_SapceGroup_Recipe_List====\n"

# (reader, file text, Python exception, message with {path} for the file read)
READ_ERRORS = [
    pytest.param(_zelpy.parse_guider_text_file, "Target Li\n", RuntimeError,
                 'Malformed Target line (in {path}, line 1): "Target Li": write kinds and fractions in pairs, '
                 "e.g. Target Mg 0.5 O 0.5", id="target"),
    # Of two numbers on the count line neither can be told to be meant.
    pytest.param(_zelpy.parse_guider_text_file, "Target Li 1\nNTargetSites 16 # was 32\n", RuntimeError,
                 'NTargetSites takes one number, but the line holds more (in {path}, line 2): '
                 '"NTargetSites 16 # was 32": write the count alone after the key', id="guider-count-comment"),
    pytest.param(_zelpy.parse_guider_text_file, RECIPE_HEAD + "P out 1 NRecipe=1 (Li -> Na)\n# P out 1 (Li -> K)\n",
                 RuntimeError, 'Malformed guider recipe line (in {path}, line 5): "# P out 1 (Li -> K)": the recipe '
                 "list takes no comment lines; write comments outside the sections", id="guider-recipe-comment"),
    # An integer may end in a point and zeros only.
    pytest.param(_zelpy.parse_guider_text_file, "Target Li 1\nNTargetSites 32.5\n", ValueError,
                 'stoi (in {path}, line 2): "32.5" is not an integer', id="guider-count-fraction"),
    pytest.param(_zelpy.parse_guider_text_file, "NRandomSeeds 2e3\n" + MINIMAL_GUIDER, ValueError,
                 'stoi (in {path}, line 1): "2e3" is not an integer', id="guider-option-exponent"),
    pytest.param(_zelpy.parse_guider_text_file, "Target Li 1\nNTargetSites 32.0x\n", ValueError,
                 'stoi (in {path}, line 2): "32.0x" is not an integer', id="guider-count-trailing"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "NAddKind 1\nNMonteCarlo\n", RuntimeError,
                 "Malformed NMonteCarlo line in {path}", id="spec-scalar"),
    pytest.param(_zelpy.parse_wyc_file, "NWYC 1 id 1 0 0", RuntimeError,
                 "Missing matrix value for wyc entry 0 (row 0, col 3) in: {path}", id="wyc-end"),
    # Number errors keep their class and text and name the file and line after it.
    pytest.param(_zelpy.parse_guider_text_file, "Target Li half\n", ValueError, 'stold (in {path}, line 1): "half" is not a number',
                 id="guider-fraction"),
    pytest.param(_zelpy.parse_guider_text_file, "\nNTargetSites 4000000000\n", IndexError,
                 'stoi (in {path}, line 2): "4000000000" is out of range', id="guider-count-overflow"),
    pytest.param(_zelpy.parse_guider_text_file, RECIPE_HEAD + "\nP out Fm3m a b\nSTOP\n", ValueError,
                 'stoi (in {path}, line 5): "Fm3m" is not an integer', id="guider-space-group"),
    pytest.param(_zelpy.parse_guider_text_file, RECIPE_HEAD + "P out 1 NRecipe= 99999999999 (Li -> Na)\nSTOP\n",
                 IndexError, 'stoi (in {path}, line 4): "99999999999" is out of range', id="guider-declared-count"),
    pytest.param(_zelpy.parse_guider_text_file, MINIMAL_GUIDER + "====IonList====\nLi 1\n\nO minus2\nSTOP\n",
                 ValueError, 'stold (in {path}, line 9): "minus2" is not a number', id="guider-ion-charge"),
    # Options are typed after the whole file, and still name the line of their key.
    pytest.param(_zelpy.parse_guider_text_file, "NRandomSeeds many\n" + MINIMAL_GUIDER, ValueError,
                 'stoi (in {path}, line 1): "many" is not an integer', id="guider-option-int"),
    pytest.param(_zelpy.parse_guider_text_to_run_input, MINIMAL_GUIDER + "ABCWeights 1 1 x\n", ValueError,
                 'stold (in {path}, line 6): "x" is not a number', id="guider-option-real"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "# count\nNAddKind two\n", ValueError,
                 'stoi (in {path}, line 2): "two" is not an integer', id="spec-count"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "NAddKind 1\nAddMeshes 0.5 half 0.5\n", ValueError,
                 'stold (in {path}, line 2): "half" is not a number', id="spec-mesh"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "NAddKind 1\n\nNMonteCarlo 9999999999\n", IndexError,
                 'stoi (in {path}, line 3): "9999999999" is out of range', id="spec-scalar-overflow"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, SPEC_HEAD + "Li 1 one\n", ValueError,
                 'stold (in {path}, line 6): "one" is not a number', id="spec-oxidation"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, SPEC_HEAD + "Li 1 1 O -1 1.5 far\n", ValueError,
                 'stold (in {path}, line 6): "far" is not a number', id="spec-rule"),
    pytest.param(_zelpy.parse_wyc_file, "NWYC two\n", RuntimeError, 'Malformed wyc header in: {path} (line 1: "two" is not an integer)',
                 id="wyc-count"),
    pytest.param(_zelpy.parse_wyc_file, "NWYC 99999999999\n", RuntimeError, 'Malformed wyc header in: {path} (line 1: "99999999999" is out of range)',
                 id="wyc-count-overflow"),
    pytest.param(_zelpy.parse_wyc_file, "NWYC 1\nid 1 0 0 0\n0 1 x 0\n0 0 1 0\n", RuntimeError,
                 'Missing matrix value for wyc entry 0 (row 1, col 2) in: {path} (line 3: "x" is not a number)',
                 id="wyc-matrix"),
    pytest.param(guide_input_of_poscar, "cell\nx\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", ValueError,
                 'stold (in {path}, line 2): "x" is not a number', id="poscar-scale"),
    pytest.param(guide_input_of_poscar, "cell\n1\n4 0 0\n0 four 0\n0 0 4\nLi\n1\nD\n0 0 0\n", ValueError,
                 'stold (in {path}, line 4): "four" is not a number', id="poscar-lattice"),
    pytest.param(guide_input_of_poscar, POSCAR_HEAD + "Li O\n1 3000000000\nD\n0 0 0\n", IndexError,
                 'stoi (in {path}, line 7): "3000000000" is out of range', id="poscar-count"),
    pytest.param(guide_input_of_poscar,
                 POSCAR_HEAD + "Li\n2\nSelective dynamics\nD\n0 0 0 T T T\n0.5 0.5 z F F F\n", ValueError,
                 'stold (in {path}, line 11): "z" is not a number', id="poscar-coordinate"),
]


# Numbers outside decimal and exponent notation, refused by every reader
# where they stand: (reader, file text with {n} for the number, line).
NUMBER_PLACES = [
    pytest.param(_zelpy.parse_guider_text_file, "Target Li {n}\n", 1, id="guider-fraction"),
    pytest.param(_zelpy.parse_guider_text_to_run_input, MINIMAL_GUIDER + "====IonList====\nO -2\nLi {n}\nSTOP\n", 8,
                 id="guider-ion-charge"),
    pytest.param(_zelpy.parse_guider_text_file, MINIMAL_GUIDER + "ChopLevel {n}\n", 6, id="guider-option"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, SPEC_HEAD + "Li 1 1 O {n} 1 2\n", 6, id="spec-charge"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "NAddKind 1\nAddMeshes 0.5 {n} 0.5\n", 2, id="spec-mesh"),
    pytest.param(guide_input_of_poscar, "cell\n{n}\n4 0 0\n0 4 0\n0 0 4\nLi\n1\nD\n0 0 0\n", 2, id="poscar-scale"),
    pytest.param(guide_input_of_poscar, POSCAR_HEAD + "Li\n1\nD\n0 {n} 0\n", 9, id="poscar-coordinate"),
]


@pytest.mark.parametrize("number", ["nan", "-inf", "Infinity", "NAN(123)", "0x1p-1"])
@pytest.mark.parametrize("read, text, line", NUMBER_PLACES)
def test_numbers_outside_decimal_notation_are_refused(tmp_path, read, text, line, number):
    path = write(tmp_path, "input.txt", text.format(n=number))
    with pytest.raises(ValueError) as raised:
        read(path)
    assert str(raised.value) == f'stold (in {path}, line {line}): "{number}" is not a number'


# A number a float cannot hold would reach Python as infinity: refused where
# it stands, as an out-of-range number, in every field of every reader.
@pytest.mark.parametrize("number", ["1e999", "-2e308"])
@pytest.mark.parametrize("read, text, line", NUMBER_PLACES)
def test_numbers_beyond_a_float_are_refused(tmp_path, read, text, line, number):
    path = write(tmp_path, "input.txt", text.format(n=number))
    with pytest.raises(IndexError) as raised:
        read(path)
    assert str(raised.value) == f'stold (in {path}, line {line}): "{number}" is out of range'


def test_wyc_numbers_beyond_a_float_are_refused(tmp_path):
    path = write(tmp_path, "w.wyc", "NWYC 1\nid 1 0 0 0\n0 1 0 0\n0 0 1 1e999\n")
    with pytest.raises(RuntimeError) as raised:
        _zelpy.parse_wyc_file(path)
    assert str(raised.value) == \
        f'Missing matrix value for wyc entry 0 (row 2, col 3) in: {path} (line 4: "1e999" is out of range)'


def test_wyc_numbers_outside_decimal_notation_are_refused(tmp_path):
    for number in ("nan", "inf", "0x1p-1"):
        path = write(tmp_path, "w.wyc", f"NWYC 1\nid 1 0 0 0\n0 1 0 0\n0 0 1 {number}\n")
        with pytest.raises(RuntimeError) as raised:
            _zelpy.parse_wyc_file(path)
        assert str(raised.value) == \
            f'Missing matrix value for wyc entry 0 (row 2, col 3) in: {path} (line 4: "{number}" is not a number)'


@pytest.mark.parametrize("read, text, error, message", READ_ERRORS)
def test_read_errors(tmp_path, read, text, error, message):
    path = write(tmp_path, "input.txt", text)
    with pytest.raises(error) as raised:
        read(path)
    assert str(raised.value) == message.format(path=path)


# A kind or label reaches Python as text: bytes that are no UTF-8 are refused
# where they stand, comments included, as in the guider text.
@pytest.mark.parametrize("read, text, message", [
    pytest.param(_zelpy.parse_wyc_file, "NWYC 1 \xff 1 0 0 0 0 1 0 0 0 0 1 0", "Wyc file is not UTF-8 (in {path}, line 1)",
                 id="wyc"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec,
                 "NAddKind 1\nAddMeshes 1 1 1\nMinDistanceBetweenAddedSites 0\nNMonteCarlo 1\n"
                 "MonteCarloMonitorIndex 0\n\xff 1 1\n", "Solver text file is not UTF-8 (in {path}, line 6)", id="spec"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, "# caf\xe9\nNAddKind 0\n",
                 "Solver text file is not UTF-8 (in {path}, line 1)", id="spec-comment"),
])
def test_text_that_is_not_utf8_is_refused_where_it_stands(tmp_path, read, text, message):
    path = write(tmp_path, "latin1.txt", text.encode("latin-1"))
    with pytest.raises(RuntimeError) as raised:
        read(path)
    assert str(raised.value) == message.format(path=path) + ": save the file as UTF-8"


@pytest.mark.parametrize("convert", [os.fsencode, lambda p: bytearray(os.fsencode(p))], ids=["bytes", "bytearray"])
def test_path_given_as_bytes_reads_the_same(tmp_path, convert):
    assert _zelpy.parse_guider_text_file(convert(GUIDER)) == _zelpy.parse_guider_text_file(GUIDER)
    assert _zelpy.parse_guider_text_to_guide_input(convert(GUIDER), convert("")) == \
        _zelpy.parse_guider_text_to_guide_input(GUIDER)
    assert _zelpy.parse_add_sites_monte_carlo_spec(convert(SPEC)) == _zelpy.parse_add_sites_monte_carlo_spec(SPEC)
    assert _zelpy.parse_wyc_file_to_symmetry_model(convert(WYC), 1) == _zelpy.parse_wyc_file_to_symmetry_model(WYC, 1)

    # A file name that is no UTF-8 is still a path the readers can open.
    odd_name = os.path.join(os.fsencode(tmp_path), b"\xff.wyc")
    with open(odd_name, "wb") as f:
        f.write(b"NWYC 0\n")
    assert _zelpy.parse_wyc_file(convert(odd_name))["declared_n_wyc"] == 0


@pytest.mark.parametrize("call", [
    pytest.param(lambda: _zelpy.parse_guider_text_file(None), id="none-path"),
    pytest.param(lambda: _zelpy.parse_guider_text_file(path=GUIDER), id="positional-by-keyword"),
    pytest.param(lambda: _zelpy.parse_guider_text_file(pathlib.Path(GUIDER)), id="path-object"),
    pytest.param(lambda: _zelpy.parse_guider_text_to_run_input(GUIDER, None), id="none-base-dir"),
    pytest.param(lambda: _zelpy.parse_wyc_file_to_symmetry_model(WYC, 1.0), id="float-space-group"),
    pytest.param(lambda: _zelpy.parse_wyc_file_to_symmetry_model(WYC, 2**31), id="space-group-overflow"),
    pytest.param(lambda: _zelpy.parse_wyc_file(WYC + "\udcff"), id="unencodable-str"),
])
def test_arguments_that_cannot_be_loaded(call):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        call()


@pytest.mark.skipif(not hasattr(_zelpy, "run"), reason="run not registered")
def test_run_input_is_accepted_by_run_unchanged():
    run_input = _zelpy.parse_guider_text_to_run_input(str(DATA / "guider_runnable.txt"))
    result = _zelpy.run(run_input)
    assert list(result) == ["guide", "solve"]
    assert result["guide"]["diagnostics"]["supercell_expansion"] == [2, 1, 1]
    assert result["solve"]["messages"][-1] == "run() core stub reached"


# A byte-order mark, as some editors write before UTF-8 text, is not part of
# the first word: each reader reads the file as without it.
@pytest.mark.parametrize("read, text", [
    pytest.param(_zelpy.parse_guider_text_file, pathlib.Path(GUIDER).read_text(), id="guider"),
    pytest.param(_zelpy.parse_wyc_file, pathlib.Path(WYC).read_text(), id="wyc"),
    pytest.param(_zelpy.parse_add_sites_monte_carlo_spec, pathlib.Path(SPEC).read_text(), id="spec"),
    pytest.param(lambda path: guide_input_of_poscar(path)["structure"], POSCAR_HEAD + "Li\n1\nD\n0 0 0\n",
                 id="poscar-title"),
])
def test_a_byte_order_mark_is_skipped(tmp_path, read, text):
    plain = read(write(tmp_path, "plain.txt", text))
    with_mark = read(write(tmp_path, "marked.txt", b"\xef\xbb\xbf" + text.encode()))
    assert with_mark == plain


EXAMPLES = DATA.parent.parent / "examples"
EXAMPLE_GUIDER = (EXAMPLES / "mgo_li_f_guider.txt").read_text()


def example_with(tmp_path, old, new, poscar_old="", poscar_new=""):
    """The shipped example with one slip: `old` replaced by `new` in the guider text (line 11 is the
    recipe line), `poscar_old` by `poscar_new` in its POSCAR."""
    assert old in EXAMPLE_GUIDER and poscar_old in (EXAMPLES / "mgo_conventional.vasp").read_text()
    (tmp_path / "mgo_conventional.vasp").write_text(
        (EXAMPLES / "mgo_conventional.vasp").read_text().replace(poscar_old, poscar_new, 1))
    guider = tmp_path / "g.txt"
    guider.write_text(EXAMPLE_GUIDER.replace(old, new, 1))
    return str(guider)


RECIPES = "NRecipe=2 (Mg -> Mg Li) (O -> O F)"
FIT_ADVICE = ": write each recipe as (kind -> kinds ...), e.g. (O -> O F)"

# (slip in the example: old text, new text; error; message with {g} for the guider and {p} for the POSCAR)
EXAMPLE_SLIPS = [
    # Recipes that would vanish.
    pytest.param("(O -> O F)", "O -> O F", RuntimeError,
                 'Malformed recipe text "O -> O F" (in {g}, line 11)' + FIT_ADVICE, id="recipe-without-brackets"),
    pytest.param("(Mg -> Mg Li)", "(Mg Mg Li)", RuntimeError,
                 'Malformed recipe text "(Mg Mg Li)" (in {g}, line 11)' + FIT_ADVICE, id="recipe-without-arrow"),
    pytest.param(RECIPES, RECIPES.replace("2", "3") + " (Zn -> Zn F)", RuntimeError,
                 "Recipe (Zn -> Zn F) acts on Zn, but no site of the POSCAR file {p} is Zn; its sites are Mg, O "
                 "(in {g}, line 11): "
                 "name a kind of the structure before the arrow", id="recipe-on-kind-without-sites"),
    pytest.param("NRecipe=2", "NRecipe=3", RuntimeError,
                 "NRecipe=3 does not match the number of recipes written, 2 (in {g}, line 11): "
                 '"mgo_conventional.vasp MgO_LiF 225 NRecipe=3 (Mg -> Mg Li) (O -> O F)"', id="recipe-count"),
    # Numbers with characters after them.
    pytest.param("O -2", "O 2-", ValueError,
                 'stold (in {g}, line 7): "2-" is not a number: a charge\'s sign goes first, as in -2',
                 id="charge-sign-last"),
    pytest.param("Mg 0.40625", "Mg 0,40625", ValueError, 'stold (in {g}, line 1): "0,40625" is not a number',
                 id="decimal-comma"),
    pytest.param("NTargetSites 32", "NTargetSites 16abc", ValueError,
                 'stoi (in {g}, line 3): "16abc" is not an integer', id="count-with-letters"),
    # A POSCAR name with a space: the output prefix stands where the space group belongs.
    pytest.param("mgo_conventional.vasp", "mgo conventional.vasp", ValueError,
                 'stoi (in {g}, line 11): "MgO_LiF" is not an integer', id="poscar-name-with-space"),
]


@pytest.mark.parametrize("old, new, error, message", EXAMPLE_SLIPS)
def test_example_slips_in_the_guider_text_are_refused(tmp_path, old, new, error, message):
    guider = example_with(tmp_path, old, new)
    for read in (_zelpy.parse_guider_text_to_guide_input, _zelpy.parse_guider_text_to_run_input):
        with pytest.raises(error) as raised:
            read(guider)
        assert str(raised.value) == message.format(g=guider, p=tmp_path / "mgo_conventional.vasp")


# The POSCAR of the example with one slip; the words after numbers still read as before.
@pytest.mark.parametrize("old, new, error, message", [
    pytest.param(" Mg  O  \n", "", RuntimeError,
                 'POSCAR has no species line: line 6 holds the counts ("4 4"); write the species names on a line '
                 "of their own before the counts: {p}", id="no-species-line"),
    pytest.param("4.2111999999999998    0.0000000000000000    0.0000000000000000",
                 "4.2111999999999998    0.0000000000000000    0.0000000000000000abc", ValueError,
                 'stold (in {p}, line 3): "0.0000000000000000abc" is not a number', id="lattice-with-letters"),
    pytest.param("Cartesian\n  0.0000000000000000  0.0000000000000000  0.0000000000000000",
                 "Cartesian\n  0.0000000000000000  0.0000000000000000  0.0000000000000000 Mg1 T T T", None, None,
                 id="label-and-flags-after-coordinates"),
    # A potential's name written by hand stays the kind: the recipe on Mg finds no site, and says what there is.
    pytest.param(" Mg  O  \n", " Mg_pv  O\n", RuntimeError,
                 "Recipe (Mg -> Mg Li) acts on Mg, but no site of the POSCAR file {p} is Mg; its sites are Mg_pv, O "
                 "(in {g}, line 11): name a kind of the structure before the arrow", id="potential-name-by-hand"),
])
def test_example_slips_in_the_poscar(tmp_path, old, new, error, message):
    guider = example_with(tmp_path, "NTargetSites", "NTargetSites", old, new)
    if error is None:
        assert _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(guider)) == \
            _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt")))
        return
    with pytest.raises(error) as raised:
        _zelpy.parse_guider_text_to_guide_input(guider)
    assert str(raised.value) == message.format(p=tmp_path / "mgo_conventional.vasp", g=guider)


TARGET = "Target Mg 0.40625 Li 0.09375 O 0.40625 F 0.09375"
NO_KIND = (" is no kind (a kind is letters, digits and _, as in recipes): write only kinds and fractions after "
           "Target, e.g. Target Mg 0.5 O 0.5")
MG_LINE_4 = "  2.1055999999999999  2.1055999999999999  0.0000000000000000\n"

# Slips in the example's guider text or POSCAR that read as something else
# or were refused without a place, each refused naming its line and text:
# (guider old, guider new, POSCAR old, POSCAR new, error, message with {g} and {p}).
NAMED_SLIPS = [
    pytest.param(TARGET, TARGET + " # 0", "", "", RuntimeError,
                 'Malformed Target line (in {g}, line 1): "#"' + NO_KIND, id="target-comment-then-zero"),
    pytest.param(TARGET, TARGET + " # 2", "", "", RuntimeError,
                 'Malformed Target line (in {g}, line 1): "#"' + NO_KIND, id="target-comment-then-count"),
    pytest.param(TARGET, TARGET + " # co-doping", "", "", RuntimeError,
                 'Malformed Target line (in {g}, line 1): "#"' + NO_KIND, id="target-comment-words"),
    pytest.param("", "", "4.2111999999999998    0.0000000000000000    0.0000000000000000",
                 "1e999    0.0000000000000000    0.0000000000000000", IndexError,
                 'stold (in {p}, line 3): "1e999" is out of range', id="lattice-overflow"),
    pytest.param("", "", "   4   4\n", "   4   4\n\n", RuntimeError,
                 'Malformed coordinate line in POSCAR: {p} (line 9: "Cartesian"): expected the three coordinates of Mg '
                 "atom 1 of 4; line 8, read as the coordinate mode, is blank: remove it", id="blank-line-before-mode"),
    pytest.param("", "", MG_LINE_4, MG_LINE_4 + "# O\n", RuntimeError,
                 'Malformed coordinate line in POSCAR: {p} (line 13: "# O"): expected the three coordinates of O '
                 "atom 1 of 4", id="comment-among-coordinates"),
    pytest.param("", "", " Mg  O  \n", " Mg O ! species\n", RuntimeError,
                 'Species/count mismatch in POSCAR: {p}: 4 names on line 6 ("Mg O ! species") but 2 counts on line 7 '
                 '("4   4"): write one count per species name; the species line takes no comment',
                 id="species-comment"),
]


@pytest.mark.parametrize("old, new, poscar_old, poscar_new, error, message", NAMED_SLIPS)
def test_example_slips_are_refused_naming_their_line(tmp_path, old, new, poscar_old, poscar_new, error, message):
    guider = example_with(tmp_path, old, new, poscar_old, poscar_new)
    for read in (_zelpy.parse_guider_text_to_guide_input, _zelpy.parse_guider_text_to_run_input):
        with pytest.raises(error) as raised:
            read(guider)
        assert str(raised.value) == message.format(g=guider, p=tmp_path / "mgo_conventional.vasp")


# Files as tools and people write them, each read to the model of the shipped
# example: (guider old, guider new, POSCAR old, POSCAR new).
TOOL_WRITTEN = [
    pytest.param("", "", " 1.0000000000000000\n", " 1.0000000000000000 2x2x1 supercell\n", id="scale-comment"),
    pytest.param("", "", " 1.0000000000000000\n", " 1.0 1st line is the title\n", id="scale-comment-with-digit"),
    pytest.param("", "", "   4   4\n", "   4   4 ! atoms\n", id="counts-comment"),
    pytest.param("", "", "Cartesian", "Kartesian", id="mode-kartesian"),
    pytest.param("", "", "Cartesian", "k", id="mode-k"),
    pytest.param("", "", " Mg  O  \n", " Mg_pv/a1b2c3  O/d4e5f6\n", id="potential-titles-with-hashes"),
    pytest.param("NTargetSites 32", "NTargetSites 32.", "", "", id="count-with-point"),
    pytest.param("NTargetSites 32", "NTargetSites 32\nNRandomSeeds 2000.0\nTargetCPUTimeInSec 600.0", "", "",
                 id="options-with-points"),
    pytest.param("225", "225.0", "", "", id="space-group-with-point"),
]


@pytest.mark.parametrize("old, new, poscar_old, poscar_new", TOOL_WRITTEN)
def test_tool_written_files_read_as_their_plain_form(tmp_path, old, new, poscar_old, poscar_new):
    plain = _zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt"))
    guider = example_with(tmp_path, old or "Target", new or "Target", poscar_old, poscar_new)
    assert _zelpy.parse_guider_text_to_guide_input(guider) == plain


def test_tool_written_files_give_the_asked_composition_and_charge(tmp_path):
    """All the POSCAR styles at once, through guide and solve."""
    (tmp_path / "mgo_conventional.vasp").write_text(
        (EXAMPLES / "mgo_conventional.vasp").read_text().replace(" 1.0000000000000000\n", " 1.0 2x2x1 supercell\n")
        .replace("   4   4\n", "   4   4 ! atoms\n").replace("Cartesian", "Kartesian")
        .replace(" Mg  O  \n", " Mg_pv/a1b2c3  O/d4e5f6\n"))
    (tmp_path / "g.txt").write_text(EXAMPLE_GUIDER.replace("NTargetSites 32", "NTargetSites 32."))
    guided = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(tmp_path / "g.txt")))
    assert guided == _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt")))
    best = _zelpy.solve({"ready": guided["ready"], "options": {"local_enumeration_limit": 1, "max_swap": 0}})["best"]
    sites = best["structure"]["sites"]
    assert collections.Counter(site["kind"] for site in sites) == {"Mg": 13, "Li": 3, "O": 13, "F": 3}
    assert sum(site["oxidation"] for site in sites) == 0.0


def test_add_sites_spec_integers_with_a_point_read_as_integers(tmp_path):
    plain = _zelpy.parse_add_sites_monte_carlo_spec(write(tmp_path, "plain.txt", SPEC_HEAD + "Li 2 1\n"))
    pointed = SPEC_HEAD.replace("NMonteCarlo 3", "NMonteCarlo 3.0").replace("NAddKind 1", "NAddKind 1.")
    assert _zelpy.parse_add_sites_monte_carlo_spec(write(tmp_path, "pointed.txt", pointed + "Li 2.00 1\n")) == plain


def test_a_byte_order_mark_gives_the_example_model(tmp_path):
    guider = example_with(tmp_path, "Target", "\ufeffTarget")
    assert _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(guider)) == \
        _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt")))


TARGET = "Target Mg 0.40625 Li 0.09375 O 0.40625 F 0.09375"

# A Target the model cannot hold, from the example: the guide refuses it, naming the kind and the counts.
@pytest.mark.parametrize("target, message", [
    pytest.param(TARGET.replace(" F ", " Fl "),
                 "guide: the target asks for 3 sites of Fl, but the supercell holds 0 and no recipe places Fl: "
                 "correct the kind's name, name it in a recipe, or give symmetry operations to add the 3 missing "
                 "sites", id="misspelt-kind"),
    pytest.param(TARGET.replace(" Li ", " li "),
                 "guide: the target asks for 3 sites of li, but the supercell holds 0 and no recipe places li: "
                 "correct the kind's name, name it in a recipe, or give symmetry operations to add the 3 missing "
                 "sites", id="lower-case-kind"),
    pytest.param("Target Mg .5 Li .5 O .5 F .5",
                 "guide: the target counts add up to 64 (Mg 16, Li 16, O 16, F 16), more than the 32 target sites: "
                 "lower them (target fractions add up to at most 1), or give symmetry operations to add sites",
                 id="fractions-summing-to-two"),
    pytest.param(TARGET.replace("Li 0.09375", "Li -0.09375"), "Target count of Li is -3: a count cannot be negative",
                 id="negative-fraction"),
    pytest.param("Target Mg 0.5 Li 0.09375 O 0.3125 F 0.09375",
                 "guide: the recipe on Mg asks for 19 sites (Mg 16, Li 3), but the supercell holds 16 sites of Mg: "
                 "lower those target counts, or give symmetry operations to add the 3 missing sites",
                 id="pool-too-small"),
])
def test_example_targets_the_model_cannot_hold_are_refused(tmp_path, target, message):
    guide_input = _zelpy.parse_guider_text_to_guide_input(example_with(tmp_path, TARGET, target))
    with pytest.raises(RuntimeError) as raised:
        _zelpy.guide(guide_input)
    assert str(raised.value) == message


def test_a_negative_count_in_a_composition_dictionary_is_refused():
    guide_input = _zelpy.parse_guider_text_to_guide_input(str(EXAMPLES / "mgo_li_f_guider.txt"))
    guide_input["composition"]["entries"][1]["count"] = -3
    with pytest.raises(RuntimeError, match=r"^Target count of Li is -3: a count cannot be negative$"):
        _zelpy.guide(guide_input)


def test_example_fractions_below_one_leave_vacancies(tmp_path):
    # 8 target sites: Mg 3, Li 1 and O 3; the fourth O site becomes a vacancy.
    guider = example_with(tmp_path, TARGET + "\nNumberFixedAt O\nNTargetSites 32",
                          "Target Mg 0.375 Li 0.125 O 0.375\nNumberFixedAt O\nNTargetSites 8")
    guided = _zelpy.guide(_zelpy.parse_guider_text_to_guide_input(guider))
    assert [(r["from"], [(m["to"], m["count"]) for m in r["modifications"]]) for r in guided["ready"]["recipes"]] \
        == [("Mg", [("Li", 1)]), ("O", [("F", 0), ("vac", 1)])]
