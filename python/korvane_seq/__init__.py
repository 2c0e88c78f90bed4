# SPDX-License-Identifier: MIT
"""Acquisition sequences for digital X-ray flat-panel detectors.

Build a tree of steps, hand the leaves Python callables that drive the detector and the
generator, and run the root with ``run_all`` (or ``start`` it and keep control). Images are
NumPy arrays that view the library's pooled buffers. Methods are snake_case; each step also
answers to the C++ names (``root.AddSequence`` is ``root.add_sequence``). The library's
error and dose lines go to the logger ``korvane_seq``, which carries a NullHandler: they
show only where logging is configured.
"""

import logging as _logging

import numpy as _numpy
import numpy.typing as _numpy_typing

from ._describe import DescriptionError, load
from ._errors import Cancelled, ErrorCode, SequenceError
from ._korvane_seq import (
    Description,
    DescriptionTree,
    DoseDelivered,
    ImagePool,
    Panel,
    PanelCosts,
    SequenceBase,
    SequenceDelayedDummy,
    SequenceDelayedTempo,
    SequenceDose,
    SequenceDummy,
    SequenceImage,
    SequenceList,
    SequenceListAll,
    SequenceListForGrid,
    SequenceNull,
    SequenceOffset,
    SequenceProcessing,
    SequenceProcessingImage,
    SequenceTempo,
    SequenceTimeGrid,
    SequenceXRay,
    SimulatedPanel,
    RunEnding,
    image_pool,
    image_pools,
    library_version,
)
from ._panel import PanelFrameInfo, ProcessRequest, ReceivedFrame
from ._run import FrameInfo, Progress, Run
from ._run import frames as _frames, run_async as _run_async, start as _start
from ._version import __version__ as __version__

# The non-blocking forms of run_all, written in Python (the stubs declare them).
setattr(SequenceList, "start", _start)
setattr(SequenceList, "run_async", _run_async)
setattr(SequenceList, "frames", _frames)

_logging.getLogger(__name__).addHandler(_logging.NullHandler())

#: A frame: a (height, width) uint16 array over a pooled buffer.
Frame = _numpy_typing.NDArray[_numpy.uint16]

ERROR_XRAY_ACQUISITION = ErrorCode.ERROR_XRAY_ACQUISITION
ERROR_DUMMY_ACQUISITION = ErrorCode.ERROR_DUMMY_ACQUISITION
ERROR_OFFSET_ACQUISITION = ErrorCode.ERROR_OFFSET_ACQUISITION
ERROR_DOSE_TIMEOUT = ErrorCode.ERROR_DOSE_TIMEOUT
ERROR_CANCELED = ErrorCode.ERROR_CANCELED

__all__ = [
    "Cancelled",
    "Description",
    "DescriptionError",
    "DescriptionTree",
    "DoseDelivered",
    "Panel",
    "PanelCosts",
    "PanelFrameInfo",
    "ProcessRequest",
    "ReceivedFrame",
    "RunEnding",
    "SimulatedPanel",
    "load",
    "Frame",
    "FrameInfo",
    "Progress",
    "Run",
    "ERROR_CANCELED",
    "ERROR_DOSE_TIMEOUT",
    "ERROR_DUMMY_ACQUISITION",
    "ERROR_OFFSET_ACQUISITION",
    "ERROR_XRAY_ACQUISITION",
    "ErrorCode",
    "ImagePool",
    "SequenceBase",
    "SequenceDelayedDummy",
    "SequenceDelayedTempo",
    "SequenceDose",
    "SequenceDummy",
    "SequenceError",
    "SequenceImage",
    "SequenceList",
    "SequenceListAll",
    "SequenceListForGrid",
    "SequenceNull",
    "SequenceOffset",
    "SequenceProcessing",
    "SequenceProcessingImage",
    "SequenceTempo",
    "SequenceTimeGrid",
    "SequenceXRay",
    "__version__",
    "image_pool",
    "image_pools",
    "library_version",
]
