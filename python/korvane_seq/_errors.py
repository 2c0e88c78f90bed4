# SPDX-License-Identifier: MIT
"""The library's error codes and its one exception type."""

import enum


class ErrorCode(enum.IntEnum):
    """The codes of SequenceError, the values of the library's ErrorSequence::Code."""

    ERROR_XRAY_ACQUISITION = 1
    ERROR_DUMMY_ACQUISITION = 2
    ERROR_OFFSET_ACQUISITION = 3
    ERROR_DOSE_TIMEOUT = 4
    ERROR_CANCELED = 5


class SequenceError(Exception):
    """A failure a step detected (the library's SequenceException).

    ``str(error)`` is the library's text, for example
    ``.\\SequenceTempo(48): sequence canceled``; ``error.code`` is an ErrorCode. When a
    Python host function's exception made an acquisition step fail, that exception is the
    error's ``__cause__``.
    """

    def __init__(self, text: str, code: int) -> None:
        super().__init__(text, code)
        self.text = text
        self.code = ErrorCode(code)

    def __str__(self) -> str:
        return self.text


class Cancelled(SequenceError):
    """The run was cancelled (code ERROR_CANCELED): ``except Cancelled:`` reads as it means."""
