# SPDX-License-Identifier: MIT
import threading

import pytest


class RecordingStep:
    """Factory of Python leaf steps that record each protocol call with its thread."""


@pytest.fixture
def run_in_thread():
    """Runs a callable on a thread and returns (thread, result box)."""

    def start(function):
        box = {}

        def target():
            try:
                box["result"] = function()
            except BaseException as error:  # noqa: B902 - the test inspects it
                box["error"] = error

        thread = threading.Thread(target=target)
        thread.start()
        return thread, box

    return start
