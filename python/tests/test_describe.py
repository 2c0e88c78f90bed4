# SPDX-License-Identifier: MIT
"""Descriptions: loading (text, str path, path-like), their errors with place, building on
the simulated panel, running to an outcome, and cancelling from another thread."""
import gc
import pathlib
import threading
import time

import pytest

import korvane_seq

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples" / "sequences").glob("*.json"))

# A run of a few frames that ends in well under a second.
QUICK = '{"width": 16, "height": 8, "steps": [{"kind": "offset", "id": "dark", "length": 3},' \
        ' {"kind": "processingImage", "process": "offsetMap", "inputs": ["dark"]}]}'
# A wait of a minute: only a cancel ends it in time.
LONG_WAIT = '{"width": 32, "height": 32, "steps": [{"kind": "tempo", "seconds": 60}]}'


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_every_example_loads_the_same_from_path_str_and_text(path):
    forms = [korvane_seq.load(path), korvane_seq.load(str(path)), korvane_seq.load(path.read_text())]
    assert len({form.describe() for form in forms}) == 1
    description = forms[0]
    assert description.steps == sum(description.kinds.values()) > 0
    assert description.runs > 0 and description.nominal_time > 0
    assert repr(description).startswith("<Description ")
    assert f"{description.width}x{description.height}" in repr(description)
    again = korvane_seq.load(description.effective_text())
    assert again.describe() == description.describe()


def test_describe_lists_the_tree_with_kinds_and_time():
    description = korvane_seq.load(QUICK)
    assert description.kinds == {"offset": 1, "processingImage": 1}
    text = description.describe()
    assert "offset 'dark' x3" in text and "offsetMap" in text and "16 x 8 pixels" in text
    assert description.nominal_time == 0  # no readout time, no waits


@pytest.mark.parametrize("text, line, column, where", [
    ('{"steps": [\n  {"kind": "nope"}\n]}', 2, None, "steps[0].kind"),
    ('{"width": 0, "steps": []}', 1, None, "width"),
    ('{"steps": [\n  {"kind": "tempo", "seconds": -1}]}', 2, None, "steps[0].seconds"),
    ('{"steps": [', 1, None, "line 1"),
])
def test_a_bad_description_names_its_place(text, line, column, where):
    with pytest.raises(korvane_seq.DescriptionError) as caught:
        korvane_seq.load(text)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.source, error.line) == ("<string>", line)
    assert error.column >= 1 and error.where.startswith(where) and error.message
    assert str(error) == f"<string>:{error.line}:{error.column}: {error.where}: {error.message}"


def test_a_file_names_itself_in_errors_and_missing_files_raise_oserror(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text('{"steps": [{"kind": "xray", "length": 0}]}')
    with pytest.raises(korvane_seq.DescriptionError) as caught:
        korvane_seq.load(bad)
    assert caught.value.source == str(bad) and str(caught.value).startswith(f"{bad}:1:")
    with pytest.raises(FileNotFoundError):
        korvane_seq.load(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        korvane_seq.load(42)  # type: ignore[arg-type]


def test_a_run_on_the_simulated_panel_completes_once_per_tree():
    description = korvane_seq.load(QUICK)
    tree = description.build(panel=korvane_seq.SimulatedPanel(description))
    ending = tree.run()
    assert (ending.outcome, ending.error_text, ending.error_code) == ("completed", "", 0)
    assert ending.runs == tree.planned_runs == 4 and ending.frames == 3
    assert ending.shortfalls == [] and "completed" in repr(ending)
    with pytest.raises(ValueError, match="build it again"):
        tree.run()


def test_the_root_is_the_library_list_and_keeps_its_tree_alive():
    root = korvane_seq.load(QUICK).build().root
    gc.collect()
    assert isinstance(root, korvane_seq.SequenceList)
    assert root.get_total_length() == 4
    assert root.run_all() is True
    assert root.start().wait(10) is not None


def test_a_panel_serves_its_frame_size_and_one_tree_at_a_time():
    small = korvane_seq.load(QUICK)
    panel = korvane_seq.SimulatedPanel(small)
    tree = small.build(panel)
    with pytest.raises(ValueError, match="another built tree"):
        small.build(panel)
    with pytest.raises(ValueError, match="32 x 32"):
        korvane_seq.load(LONG_WAIT).build(korvane_seq.SimulatedPanel(small))
    del tree
    gc.collect()
    assert small.build(panel).run().outcome == "completed"


def test_a_cancel_from_another_thread_ends_the_run_canceled(run_in_thread):
    tree = korvane_seq.load(LONG_WAIT).build()
    started = time.monotonic()
    # Two threads run the tree at once: one of them is refused.
    together = threading.Barrier(2)

    def run():
        together.wait()
        return tree.run()

    runs = [run_in_thread(run) for _ in range(2)]
    time.sleep(0.2)  # both reach run() well before the first cancel
    # A cancel before the run began is not kept: repeat it until the run ends.
    while any(t.is_alive() for t, _ in runs) and time.monotonic() - started < 20:
        tree.root.cancel()
        time.sleep(0.05)
    for thread, _ in runs:
        thread.join(1)
        assert not thread.is_alive()
    boxes = sorted((box for _, box in runs), key=lambda box: "error" in box)
    ending, refused = boxes[0]["result"], boxes[1]["error"]
    assert isinstance(refused, ValueError) and "is running or has run" in str(refused)
    assert (ending.outcome, ending.error_code) == ("canceled", korvane_seq.ERROR_CANCELED)
    assert "canceled" in ending.error_text
