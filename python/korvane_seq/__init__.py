# SPDX-License-Identifier: MIT
"""Acquisition sequences for digital X-ray flat-panel detectors.

Build a tree of steps, hand the leaves Python callables that drive the detector and the
generator, and run the root with ``run_all``. Images are NumPy arrays that view the
library's pooled buffers. Methods are snake_case; each also answers to its C++ name
(``add_sequence`` is ``AddSequence``). The library's error and dose lines go to the
logger ``korvane_seq``.
"""

from ._errors import ErrorCode, SequenceError
from ._korvane_seq import (
    ImagePool,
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
    image_pool,
    image_pools,
)

ERROR_XRAY_ACQUISITION = ErrorCode.ERROR_XRAY_ACQUISITION
ERROR_DUMMY_ACQUISITION = ErrorCode.ERROR_DUMMY_ACQUISITION
ERROR_OFFSET_ACQUISITION = ErrorCode.ERROR_OFFSET_ACQUISITION
ERROR_DOSE_TIMEOUT = ErrorCode.ERROR_DOSE_TIMEOUT
ERROR_CANCELED = ErrorCode.ERROR_CANCELED

__all__ = [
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
    "image_pool",
    "image_pools",
]
