# SPDX-License-Identifier: MIT
"""The .pyi stubs name exactly what the extension module offers, and everything has a docstring."""
import ast
import inspect
import pathlib
import pydoc
import re

import pytest

import numpy
import numpy.typing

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
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    # An __init__(*args, **kwargs) stands for pybind11's "No constructor
                    # defined", which the module inherits.
                    if item.name != "__init__" or item.args.vararg is None:
                        names.add(item.name)
                    # Other special methods (__call__) stand as the module's do: unlisted.
                    if item.name.startswith("__") and item.name != "__init__":
                        names.discard(item.name)
                elif isinstance(item, ast.Assign):
                    names.update(target.id for target in item.targets)
            classes[node.name] = names
        elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            functions.add(node.name)  # private helpers of the package's Python code aside
    return classes, functions


def module_names():
    classes, functions = {}, set()
    for name, value in vars(_korvane_seq).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(value):
            names = {n for n in vars(value) if not n.startswith("_")}
            inherited = getattr(value.__base__, "_cpp_names", {})
            names |= set(vars(value).get("_cpp_names", {})) - set(inherited)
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
            if member in vars(cls):
                assert getattr(cls, member).__doc__, f"{name}.{member}"


def test_steps_answer_to_the_cpp_names_and_help_lists_one_spelling():
    root = korvane_seq.SequenceList(2)
    assert root.AddSequence == root.add_sequence
    assert root.GetNbSteps() == 0

    class Custom(korvane_seq.SequenceBase):
        def run_one(self):
            return True

    custom = Custom(1)
    assert custom.RunOne == custom.run_one  # the Python method, not the base's
    with pytest.raises(AttributeError, match="'SequenceList' object has no attribute 'Nope'"):
        root.Nope
    text = pydoc.render_doc(korvane_seq.SequenceList, renderer=pydoc.plaintext)
    assert "add_sequence(" in text and "AddSequence" not in text


def test_signatures_and_reprs():
    signature = inspect.signature(korvane_seq.SequenceXRay.__init__)
    assert list(signature.parameters) == [
        "self", "length", "width", "height", "acquire", "prepare", "prepare_delay"]
    assert signature.parameters["prepare_delay"].default == 0
    assert signature.parameters["prepare"].default is None
    assert inspect.signature(korvane_seq.SequenceList).parameters["restartable"].default is False
    assert "Callable[[Frame], None]" in korvane_seq.SequenceXRay.__init__.__doc__
    assert "-> Optional[Frame]" in korvane_seq.SequenceImage.get_image.__doc__
    assert repr(korvane_seq.SequenceList(2)) == "<SequenceList length=2 current=0 total_length=0>"
    step = korvane_seq.SequenceOffset(3, 8, 4, None)
    assert repr(step) == "<SequenceOffset length=3 current=0 frame=8x4>"


@pytest.mark.parametrize("width,height", [(0, 4), (4, 0), (70000, 70000)])
def test_a_frame_size_the_pool_cannot_make_is_refused(width, height):
    with pytest.raises(ValueError, match=f"{width} x {height}"):
        korvane_seq.SequenceOffset(1, width, height, None)


def test_package_exports_the_module_and_the_error_codes():
    for name in set(module_names()[0]) | module_names()[1]:
        assert getattr(korvane_seq, name) is getattr(_korvane_seq, name)
    assert set(korvane_seq.__all__) >= module_names()[0].keys()
    assert korvane_seq.ERROR_CANCELED == 5
    assert korvane_seq.Frame == numpy.typing.NDArray[numpy.uint16]


def test_the_package_version_is_the_library_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", korvane_seq.__version__)  # PEP 440
    assert korvane_seq.__version__ == _korvane_seq.library_version()
    assert (pathlib.Path(korvane_seq.__file__).with_name("py.typed")).exists()
