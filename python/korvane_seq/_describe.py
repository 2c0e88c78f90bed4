# SPDX-License-Identifier: MIT
"""Loading sequence descriptions: korvane_seq.load and its error."""
import os
from typing import Union

from . import _korvane_seq


class DescriptionError(ValueError):
    """A fault of a description with its place: ``source`` (the file name or "<string>"),
    ``line`` and ``column`` in its text (from 1; 0 when the fault has no place in the
    text), ``where`` (the path of the value, "steps[2].intervals[0]") and ``message``
    (without the place). ``str()`` is "source:line:column: where: message"."""

    def __init__(self, text: str, source: str, line: int, column: int, where: str,
                 message: str) -> None:
        super().__init__(text)
        self.source = source
        self.line = line
        self.column = column
        self.where = where
        self.message = message


def load(source: Union[str, "os.PathLike[str]"]) -> _korvane_seq.Description:
    """Reads and checks a description: a str that is JSON text (it starts with "{"), or
    the path of a file (a str or a path-like object). Raises DescriptionError at the
    first fault, OSError when the file cannot be read. Any thread; the check runs without
    the GIL."""
    if isinstance(source, str) and source.lstrip().startswith("{"):
        return _korvane_seq._load_text(source, "<string>")
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"load() takes JSON text or a path, not {type(source).__name__}")
    name = os.fspath(source)
    with open(name, "rb") as file:
        # One byte more than the loader takes, so that it reports a text too large.
        text = file.read(_korvane_seq._max_description_bytes + 1)
    return _korvane_seq._load_text(text, name)
