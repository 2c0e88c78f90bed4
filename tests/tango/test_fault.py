# SPDX-License-Identifier: MIT
# A panel that fails mid-run (a facility's panel behind RunServer, failing once): the run
# ends in FAULT with the library's text and code, and the next run works again.
import tango

from conftest import FAULTY_SERVER, example, wait_state

DevState = tango.DevState


def test_a_panel_failure_ends_in_fault_and_the_next_run_works(servers, events):
    device = servers(["lab/panel/1"], executable=FAULTY_SERVER).proxy()
    device.Load(example("offset-calibration.json"))
    watched = events(device, "State", "Outcome")
    device.Start()
    seen = watched.until("Outcome", "failed")
    wait_state(device, DevState.FAULT)
    assert ("state", DevState.FAULT) in seen or device.state() == DevState.FAULT
    assert device.ErrorCode == 3  # ERROR_OFFSET_ACQUISITION
    assert "error offset image acquisition" in device.LastError
    assert device.LastError in device.status()
    assert device.StepsDone == 4  # two dummies and two dark frames: the failed one never ended
    assert device.OffsetMap is None  # an empty image: the run computed no map

    device.Start()  # from FAULT, the loaded description again
    watched.until("Outcome", "completed")
    assert device.state() == DevState.ON
    assert device.OffsetMap.shape == (64, 64)
    assert device.ErrorCode == 0 and device.LastError == ""
