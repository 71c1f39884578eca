"""The installed type stub names exactly the module's functions with their registered signatures."""

import ast
import pathlib
import re

import pytest

import _zelpy

REPO = pathlib.Path(__file__).resolve().parents[2]
INSTALLED_STUB = pathlib.Path(_zelpy.__file__).with_name("_zelpy.pyi")


def module_functions():
    return sorted(name for name in vars(_zelpy) if not name.startswith("_"))


def registered_signature(name):
    """The signature line the module renders into the function's documentation, parsed as a def."""
    first_line = getattr(_zelpy, name).__doc__.strip().splitlines()[0]
    return ast.parse(f"def {first_line}: ...").body[0]


def stub_functions():
    tree = ast.parse(INSTALLED_STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def parameters(node):
    """(name, annotation, default) of every parameter, positional-only ones first, as source text."""
    params = node.args.posonlyargs + node.args.args
    defaults = [None] * (len(params) - len(node.args.defaults)) + node.args.defaults
    return [(p.arg, ast.unparse(p.annotation), d and ast.unparse(d)) for p, d in zip(params, defaults)]


def test_stub_and_marker_are_installed_beside_the_module():
    assert INSTALLED_STUB.read_text() == (REPO / "bindings" / "_zelpy.pyi").read_text()
    assert INSTALLED_STUB.with_name("py.typed").is_file()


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
