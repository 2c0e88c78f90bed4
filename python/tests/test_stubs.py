# SPDX-License-Identifier: MIT
"""The .pyi stubs name exactly what the extension module offers, and everything has a docstring."""
import ast
import inspect
import pathlib

import korvane_seq
from korvane_seq import _korvane_seq

STUB = pathlib.Path(_korvane_seq.__file__).with_name("_korvane_seq.pyi")


def stub_names():
    tree = ast.parse(STUB.read_text())
    classes, functions = {}, set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.Assign):
                    names.update(target.id for target in item.targets)
            classes[node.name] = names
        elif isinstance(node, ast.FunctionDef):
            functions.add(node.name)
    return classes, functions


def module_names():
    classes, functions = {}, set()
    for name, value in vars(_korvane_seq).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(value):
            names = {n for n in vars(value) if not n.startswith("_")}
            # pybind11 gives every class a slot __init__; only a bound constructor counts.
            if type(vars(value).get("__init__")).__name__ not in ("NoneType", "wrapper_descriptor"):
                names.add("__init__")
            classes[name] = names
        elif callable(value):
            functions.add(name)
    return classes, functions


def test_stubs_match_the_module():
    stub_classes, stub_functions = stub_names()
    classes, functions = module_names()
    assert stub_functions == functions
    assert set(stub_classes) == set(classes)
    for name in classes:
        assert stub_classes[name] == classes[name], name


def test_every_class_and_method_has_a_docstring():
    classes, functions = module_names()
    for name in functions:
        assert getattr(_korvane_seq, name).__doc__, name
    for name, members in classes.items():
        cls = getattr(_korvane_seq, name)
        assert cls.__doc__, name
        for member in members:
            assert getattr(cls, member).__doc__, f"{name}.{member}"


def test_cpp_names_are_aliases_of_the_python_names():
    assert korvane_seq.SequenceList.AddSequence is korvane_seq.SequenceList.add_sequence
    assert korvane_seq.SequenceBase.GetNbSteps is korvane_seq.SequenceBase.get_nb_steps


def test_package_exports_the_module_and_the_error_codes():
    for name in set(module_names()[0]) | module_names()[1]:
        assert getattr(korvane_seq, name) is getattr(_korvane_seq, name)
    assert set(korvane_seq.__all__) >= module_names()[0].keys()
    assert korvane_seq.ERROR_CANCELED == 5
    assert (pathlib.Path(korvane_seq.__file__).with_name("py.typed")).exists()
