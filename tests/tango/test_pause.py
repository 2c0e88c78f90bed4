# SPDX-License-Identifier: MIT
# Pause and Continue of a device's run: STANDBY while held, no step begins, the run goes on
# to its end; a Cancel in a pause ends the run canceled.
import time

import pytest
import tango

from conftest import example, wait_state

DevState = tango.DevState

SETTLE = 0.3  # s: a leaf step under way when Pause returned finishes within it
HELD = 1.0  # s: the time the run stays paused


def paused_mid_run(device, events):
    device.Load(example("full-calibration.json"))
    watched = events(device, "State")
    device.Start()
    while device.StepsDone < 5:
        time.sleep(0.01)
    device.Pause()
    assert device.state() == DevState.STANDBY
    watched.until("State", DevState.STANDBY, timeout=10)
    return watched


def test_a_paused_run_holds_in_standby_and_completes_after_continue(device, events):
    watched = paused_mid_run(device, events)
    time.sleep(SETTLE)
    held = device.StepsDone
    time.sleep(HELD)
    assert device.StepsDone == held < device.StepsTotal
    assert device.state() == DevState.STANDBY
    assert device.PausedTime >= SETTLE + HELD
    device.Continue()
    assert device.state() == DevState.RUNNING
    watched.until("State", DevState.RUNNING, timeout=10)
    wait_state(device, DevState.ON, timeout=30)
    assert device.Outcome == "completed"
    assert device.StepsDone == device.StepsTotal
    assert device.PausedTime >= SETTLE + HELD


def test_cancel_in_a_pause_ends_the_run_canceled(device, events):
    paused_mid_run(device, events)
    asked = time.monotonic()
    device.Cancel()
    wait_state(device, DevState.ON, timeout=5)
    assert time.monotonic() - asked < 1.0
    assert device.Outcome == "canceled" and device.ErrorCode == 5


def refused(command):
    with pytest.raises(tango.DevFailed) as failure:
        command()
    return failure.value.args[0].reason


def test_pause_and_continue_are_refused_without_a_run_and_continue_alone_changes_nothing(device):
    for command in (device.Pause, device.Continue):
        assert refused(command) == "API_CommandNotAllowed"
    device.Load(example("full-calibration.json"))
    device.Start()
    device.Continue()  # without a pause: nothing
    assert device.state() == DevState.RUNNING and device.PausedTime == 0
    device.Cancel()
    wait_state(device, DevState.ON)
    assert device.Outcome == "canceled"
