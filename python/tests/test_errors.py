# SPDX-License-Identifier: MIT
"""Exceptions of Python host functions, SequenceError, and the library's log lines."""
import logging
import subprocess
import sys

import pytest

import korvane_seq as ks


class HostFault(Exception):
    pass


def raise_(error):
    def function(*args):
        raise error

    return function


def dose_list(callback):
    dose = ks.SequenceDose(callback, False)
    dose.add_dose(1.0)
    dose.add_sequence(ks.SequenceNull(1))
    return dose


def delayed_dummy(query):
    dummy = ks.SequenceDelayedDummy(1, None, query)
    dummy.set_maximum_delay_time(10)  # the query is asked only with a maximum set
    return dummy


def grid_with_observer(observer):
    grid = ks.SequenceTimeGrid(1, True, False)
    grid.add_time_grid(1)
    grid.add_sequence(ks.SequenceNull(1))
    grid.set_slot_observer(observer)
    return grid


# Acquisition steps turn whatever their host function raised into their own error code and
# keep the Python exception as the cause.
ACQUISITION = [
    ("x-ray", lambda f: ks.SequenceXRay(1, 2, 2, f, None, 0), ks.ERROR_XRAY_ACQUISITION,
     ".\\SequenceXRay(68): error x-ray image acquisition in calibration"),
    ("offset", lambda f: ks.SequenceOffset(1, 2, 2, f), ks.ERROR_OFFSET_ACQUISITION,
     ".\\SequenceOffset(60): error offset image acquisition in calibration"),
    ("dummy", lambda f: ks.SequenceDummy(1, f), ks.ERROR_DUMMY_ACQUISITION,
     ".\\SequenceDummy(50): error dummy image acquisition in calibration"),
]
RAISED = [HostFault("fault"), ValueError("bad value"), KeyboardInterrupt(), SystemExit(3)]
FAILURES = RAISED[:2]
NOT_FAILURES = RAISED[2:]  # no Exception: they end the run as themselves


def failing_line(error):
    """The function name of the innermost frame of the error's traceback."""
    trace = error.__traceback__
    while trace.tb_next is not None:
        trace = trace.tb_next
    return trace.tb_frame.f_code.co_name


@pytest.mark.parametrize("kind,factory,code,text", ACQUISITION, ids=[a[0] for a in ACQUISITION])
@pytest.mark.parametrize("raised", FAILURES, ids=lambda e: type(e).__name__)
def test_an_acquisition_step_converts_what_its_function_raised(kind, factory, code, text, raised,
                                                               caplog):
    def acquire(*args):
        raise raised

    root = ks.SequenceList(1, False)
    root.add_sequence(factory(acquire))
    with caplog.at_level(logging.ERROR, logger="korvane_seq"):
        with pytest.raises(ks.SequenceError) as caught:
            root.run_all()
    assert caught.value.code is code
    assert str(caught.value) == text
    assert caught.value.__cause__ is raised
    assert failing_line(raised) == "acquire", "the cause lost the line that raised it"
    assert [r.getMessage() for r in caplog.records if r.name == "korvane_seq"] == [text]


@pytest.mark.parametrize("kind,factory,code,text", ACQUISITION, ids=[a[0] for a in ACQUISITION])
@pytest.mark.parametrize("raised", NOT_FAILURES, ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "python thread"])
def test_keyboard_interrupt_and_system_exit_leave_an_acquisition_step_as_themselves(
        kind, factory, code, text, raised, on_main_thread, run_in_thread):
    root = ks.SequenceList(1, False)
    root.add_sequence(factory(raise_(raised)))
    if on_main_thread:
        with pytest.raises(type(raised)) as caught:
            root.run_all()
        assert caught.value is raised
    else:
        thread, box = run_in_thread(root.run_all)
        thread.join(30)
        assert box["error"] is raised


# Every other host function's exception reaches the caller of run_all as it was raised.
PASSED_THROUGH = [
    ("processing", lambda f: ks.SequenceProcessing(1, f)),
    ("processing over images", lambda f: ks.SequenceProcessingImage(1, f)),
    ("delay query of a wait", lambda f: ks.SequenceDelayedTempo(1, 1, f)),
    ("delay query of a dummy", delayed_dummy),
    ("dose callback", dose_list),
    ("slot observer", grid_with_observer),
    ("python step", lambda f: type("Raising", (ks.SequenceBase,), {"run_one": f})(1)),
]


@pytest.mark.parametrize("kind,factory", PASSED_THROUGH, ids=[p[0] for p in PASSED_THROUGH])
@pytest.mark.parametrize("raised", RAISED, ids=lambda e: type(e).__name__)
def test_other_host_functions_pass_their_exception_through(kind, factory, raised):
    root = ks.SequenceList(1, False)
    root.add_sequence(factory(raise_(raised)))
    with pytest.raises(type(raised)) as caught:
        root.run_all()
    assert caught.value is raised


@pytest.mark.parametrize(
    "factory,message",
    [
        (lambda f: ks.SequenceProcessing(1, f), "processing function must return a bool"),
        (delayed_dummy, "delay query must return an int"),
    ],
)
def test_a_result_of_the_wrong_type_is_a_type_error(factory, message):
    root = ks.SequenceList(1, False)
    root.add_sequence(factory(lambda: "yes"))
    with pytest.raises(TypeError, match=message):
        root.run_all()


def test_an_empty_acquire_function_is_the_library_error():
    root = ks.SequenceList(1, False)
    root.add_sequence(ks.SequenceDummy(1, None))
    with pytest.raises(ks.SequenceError) as caught:
        root.run_all()
    assert caught.value.code == ks.ERROR_DUMMY_ACQUISITION
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("method", ["run_one", "begin", "next"])
def test_a_python_step_returning_none_is_a_type_error_naming_the_step(method):
    class Forgetful(ks.SequenceBase):
        def run_one(self):
            return True

    setattr(Forgetful, method, lambda self: None)
    root = ks.SequenceList(1, False)
    root.add_sequence(Forgetful(2))
    with pytest.raises(TypeError, match=f"Forgetful.{method} must return a bool, not NoneType"):
        root.run_all()


def test_sequence_error_carries_text_and_code():
    error = ks.SequenceError("text", 5)
    assert (str(error), error.code, error.args) == ("text", ks.ErrorCode.ERROR_CANCELED, ("text", 5))
    assert [int(code) for code in ks.ErrorCode] == [1, 2, 3, 4, 5]
    assert issubclass(ks.Cancelled, ks.SequenceError)


CAUGHT_CANCEL = """
import logging, sys, threading
import korvane_seq as ks
if sys.argv[1] == "configured":
    logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
root = ks.SequenceList(1)
root.add_sequence(ks.SequenceTempo(1, 30))
threading.Timer(0.05, root.cancel).start()
try:
    root.run_all()
except ks.Cancelled as error:
    print("caught", error.code.name)
"""


@pytest.mark.parametrize("logging_", ["unconfigured", "configured"])
def test_a_caught_cancel_prints_nothing_unless_logging_is_configured(logging_):
    done = subprocess.run([sys.executable, "-c", CAUGHT_CANCEL, logging_], capture_output=True,
                          text=True, timeout=60)
    assert done.stdout == "caught ERROR_CANCELED\n", done.stderr
    if logging_ == "unconfigured":
        assert done.stderr == ""
    else:
        assert done.stderr == "korvane_seq ERROR .\\SequenceTempo(48): sequence canceled\n"


def test_the_dose_line_reaches_logging_decoded_from_latin1(caplog):
    holder = []
    dose = ks.SequenceDose(lambda value: holder[0].resume(), False)
    holder.append(dose)
    dose.add_dose(2.5)
    dose.add_sequence(ks.SequenceNull(1))
    root = ks.SequenceList(1, False)
    root.add_sequence(dose)
    with caplog.at_level(logging.INFO, logger="korvane_seq"):
        assert root.run_all() is True
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.INFO, "Next dose : 2.5 \u00b5Gy")
    ]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_failing_log_handler_does_not_end_the_run():
    class Failing(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler fault")

    logger = logging.getLogger("korvane_seq")
    handler = Failing()
    handler.handleError = lambda record: (_ for _ in ()).throw(RuntimeError("again"))
    logger.addHandler(handler)
    try:
        root = ks.SequenceList(1, False)
        root.add_sequence(ks.SequenceDummy(1, None))
        with pytest.raises(ks.SequenceError):
            root.run_all()
    finally:
        logger.removeHandler(handler)
