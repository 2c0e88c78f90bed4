# SPDX-License-Identifier: MIT
"""What a panel written in Python (korvane_seq.Panel) is handed: what the tree knows about a
frame, and the requests of its processing steps."""
import typing

import numpy
import numpy.typing

__all__ = ["PanelFrameInfo", "ProcessRequest", "ReceivedFrame"]


class PanelFrameInfo:
    """What the tree knows about a frame when it asks for it: the step's index in the tree
    (as in the recorder's steps), the repetition of the step (0 for its first frame of a
    run), the dose in µGy the generator holds for an x-ray frame (0 for other frames), and
    when the tree asked (seconds since 1970, as time.time())."""

    __slots__ = ("step", "index", "dose", "time")

    def __init__(self, step: int, index: int, dose: float, time: float) -> None:
        self.step = step
        self.index = index
        self.dose = dose
        self.time = time

    def __repr__(self) -> str:
        return (f"PanelFrameInfo(step={self.step}, index={self.index}, dose={self.dose!r}, "
                f"time={self.time:.6f})")


class ReceivedFrame(typing.NamedTuple):
    """A frame a processing step received: the read-only (height, width) uint16 array over
    the pooled buffer, and what the tree knew when it was taken."""

    frame: numpy.typing.NDArray[numpy.uint16]
    info: PanelFrameInfo


class ProcessRequest(typing.NamedTuple):
    """One run of a processing step that computes a calibration output: the processing
    ("offsetMap", "gainPoint", "gainMap" or "defectMap"), the step's index in the tree, and
    for offsetMap and gainPoint the frames of its inputs in the order of its inputs (none
    for gainMap and defectMap)."""

    process: str
    step: int
    frames: typing.List[ReceivedFrame]
