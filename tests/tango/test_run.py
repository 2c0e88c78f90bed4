# SPDX-License-Identifier: MIT
# One device driven through a run: completed with its maps and report, canceled, a bad
# description refused with its place, commands refused in the wrong state.
import json
import re
import time

import numpy
import pytest
import tango

from conftest import example, wait_state

DevState = tango.DevState


def test_a_run_completes_with_events_maps_and_report(device, events):
    device.Load(example("full-calibration.json", width=48, height=32))
    watched = events(device)
    device.Start()
    seen = watched.until("Outcome", "completed")
    steps = [value for name, value in seen if name == "stepsdone"]
    assert steps[-1] == device.StepsTotal == 45
    assert sorted(set(steps)) == list(range(46)), "each StepsDone value is pushed in turn"
    assert steps == sorted(steps)
    states = [value for name, value in seen if name == "state"]
    assert DevState.RUNNING in states
    assert device.state() == DevState.ON

    offset = device.OffsetMap
    assert isinstance(offset, numpy.ndarray)
    assert offset.shape == (32, 48) and offset.dtype == numpy.uint16
    assert 900 < numpy.median(offset) < 1100
    gain = device.GainMap
    assert gain.shape == (32, 48) and gain.dtype == numpy.float32
    assert abs(float(gain.mean()) - 1.0) < 1e-3
    defects = device.DefectMap
    assert defects.shape == (32, 48) and defects.dtype == numpy.uint8
    assert 0 < numpy.count_nonzero(defects) < 100

    report = json.loads(device.Report)
    assert report["outcome"] == "completed"
    assert report["steps"] == report["plannedSteps"] == device.StepsDone
    assert report["frames"] == 30  # 2 dummies, 16 dark frames, 3 doses × 4 x-ray frames
    assert sorted(step["frames"] for step in report["frameSteps"]) == [12, 16]
    assert report["dosesDelivered"] == 3
    assert report["maps"]["defect"]["nonZero"] == numpy.count_nonzero(defects)
    assert report["description"]["width"] == 48
    assert device.ErrorCode == 0 and device.LastError == ""
    assert device.RemainingTime == 0 and device.ElapsedTime > 1.0

    dry = json.loads(device.DryRun())
    assert dry["totalSteps"] == 45 and dry["nominalTime"] == 1650


def test_steps_shorter_than_the_watchers_sample_each_push_their_value(device, events):
    # 100 dummy frames of 1 ms each: about five steps end between two samples of the run.
    device.Load(json.dumps({"name": "short steps", "width": 32, "height": 32,
                            "panel": {"readoutTime": 1},
                            "steps": [{"kind": "list", "length": 100,
                                       "steps": [{"kind": "dummy", "length": 1}]}]}))
    watched = events(device)
    device.Start()
    seen = watched.until("Outcome", "completed")
    steps = [value for name, value in seen if name == "stepsdone"]
    assert steps[-1] == device.StepsTotal == 100
    assert sorted(set(steps)) == list(range(101))
    assert steps == sorted(steps)


def test_cancel_ends_the_run_within_a_second(device, events):
    device.Load(example("full-calibration.json"))
    watched = events(device, "StepsDone")
    device.Start()
    watched.until("StepsDone", 20)
    asked = time.monotonic()
    device.Cancel()
    wait_state(device, DevState.ON, timeout=5)
    assert time.monotonic() - asked < 1.0
    assert device.Outcome == "canceled"
    assert "sequence canceled" in device.LastError
    assert device.ErrorCode == 5
    assert "canceled" in device.status()
    assert 20 <= device.StepsDone < 45
    # The next run starts afresh and completes.
    device.Load(example("offset-calibration.json"))
    device.Start()
    wait_state(device, DevState.ON)
    assert device.Outcome == "completed"


BAD = [
    ('{"steps": [{"kind": "xray", "length": -1}]}', r"^1:\d+: steps\[0\]\.length: "),
    ('{"steps": [\n  {"kind": "wobble"}\n]}', r"^2:\d+: steps\[0\]\.kind: "),
    ('{"width": 64, "steps": [', r"^1:\d+: "),
    ('{"width": 70000, "steps": []}', r"^1:\d+: width: "),
]


@pytest.mark.parametrize("text,place", BAD)
def test_a_bad_description_is_refused_with_its_place(device, text, place):
    good = example("offset-calibration.json")
    device.Load(good)
    before = (device.state(), device.StepsTotal, device.Outcome)
    with pytest.raises(tango.DevFailed) as refused:
        device.Load(text)
    error = refused.value.args[0]
    assert error.reason == "KorvaneSequence_BadDescription"
    assert re.search(place, error.desc), error.desc
    assert device.Description == good
    assert (device.state(), device.StepsTotal, device.Outcome) == before


def refused(command, *argument):
    with pytest.raises(tango.DevFailed) as failure:
        command(*argument)
    return failure.value.args[0].reason


def test_commands_in_the_wrong_state_are_refused(device):
    assert refused(device.Start) == "KorvaneSequence_NoDescription"
    assert refused(device.DryRun) == "KorvaneSequence_NoDescription"
    for idle_only in (device.Cancel, device.Reset, device.Resume):
        assert refused(idle_only) == "API_CommandNotAllowed"
    device.Load(example("full-calibration.json"))
    device.Start()
    assert device.state() == DevState.RUNNING
    assert refused(device.Start) == "API_CommandNotAllowed"
    assert refused(device.Load, example("offset-calibration.json")) == "API_CommandNotAllowed"
    assert json.loads(device.DryRun())["totalSteps"] == 45  # allowed while running
    device.Resume()  # the library's operations pass through while running
    device.Cancel()
    wait_state(device, DevState.ON)
    assert device.Outcome == "canceled"


def test_init_mid_run_cancels_it_and_the_device_serves_again(device):
    device.Load(example("full-calibration.json"))
    device.Start()
    while device.StepsDone < 5:
        time.sleep(0.01)
    device.Init()
    assert device.state() == DevState.ON
    assert device.Outcome == "canceled" and device.ErrorCode == 5
    assert "canceled" in device.status()
    device.Start()  # the description stays loaded
    wait_state(device, DevState.ON)
    assert device.Outcome == "completed"
