"""The installed type stub names exactly the module's functions with their registered signatures."""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

import _zelpy

REPO = pathlib.Path(__file__).resolve().parents[2]
INSTALLED_STUB = pathlib.Path(_zelpy.__file__).parent / "_zelpy-stubs" / "__init__.pyi"


def module_functions():
    return sorted(name for name in vars(_zelpy) if not name.startswith("_"))


def registered_signature(name):
    """The signature line the module renders into the function's documentation, parsed as a def."""
    first_line = getattr(_zelpy, name).__doc__.strip().splitlines()[0]
    return ast.parse(f"def {first_line}: ...").body[0]


def stub_functions():
    tree = ast.parse(INSTALLED_STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


# The registration renders an integer parameter as taking anything with
# __int__ or __index__, but a float is refused at run time: the stub says int.
REGISTERED_INTEGER = "typing.SupportsInt | typing.SupportsIndex"


def parameters(node):
    """(name, annotation, default) of every parameter, positional-only ones first, as source text."""
    params = node.args.posonlyargs + node.args.args
    defaults = [None] * (len(params) - len(node.args.defaults)) + node.args.defaults
    return [(p.arg, ast.unparse(p.annotation).replace(REGISTERED_INTEGER, "int"), d and ast.unparse(d))
            for p, d in zip(params, defaults)]


def test_stub_is_installed_as_a_stub_package_and_beside_the_module():
    source = (REPO / "bindings" / "_zelpy.pyi").read_text()
    assert INSTALLED_STUB.read_text() == source
    assert pathlib.Path(_zelpy.__file__).with_name("_zelpy.pyi").read_text() == source


def test_mypy_finds_the_installed_stub(tmp_path):
    """Run from a scratch directory, so only the installed stub can answer."""
    (tmp_path / "use_zelpy.py").write_text(
        "import _zelpy\n"
        "text: str = _zelpy.write_poscar_text({})\n"
        "wrong: int = _zelpy.write_poscar_text({})\n"
        "_zelpy.solve()\n"
        "_zelpy.decode_candidate_assignment({}, 1)\n"
        "_zelpy.decode_candidate_assignment({}, 1.5)\n"
        "_zelpy.probe_site_update_delta({}, [0, 1.0], [1.0])\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), "use_zelpy.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    lines = done.stdout.splitlines()
    assert done.returncode == 1, done.stdout + done.stderr
    assert len(lines) == 4, done.stdout
    assert lines[0].startswith("use_zelpy.py:3: error: Incompatible types in assignment")
    assert '"str"' in lines[0]
    assert lines[1].startswith('use_zelpy.py:4: error: Too few arguments for "solve"')
    # An integer parameter refuses a float at run time, so the stub does too.
    assert lines[2].startswith('use_zelpy.py:6: error: Argument 2 to "decode_candidate_assignment" has incompatible '
                               'type "float"; expected "int"')
    assert lines[3].startswith("use_zelpy.py:7: error: List item 1 has incompatible type")


def test_stub_names_exactly_the_module_functions():
    assert sorted(stub_functions()) == module_functions()
    assert len(module_functions()) == 25


@pytest.mark.parametrize("name", module_functions())
def test_stub_signature_matches_the_registration(name):
    stub, registered = stub_functions()[name], registered_signature(name)
    assert parameters(stub) == parameters(registered)
    assert ast.unparse(stub.returns) == ast.unparse(registered.returns)
    assert not stub.args.kwonlyargs and not stub.args.vararg and not stub.args.kwarg
    # Unnamed arguments (rendered arg0) can only be passed by position.
    unnamed = [p.arg for p in registered.args.args if re.fullmatch(r"arg\d+", p.arg)]
    assert [p.arg for p in stub.args.posonlyargs] == unnamed
