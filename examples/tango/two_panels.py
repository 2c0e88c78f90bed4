# Calibrates two panels at once: korvane-seq-tango INSTANCE -nodb -ORBendPoint
# giop:tcp:127.0.0.1:PORT -dlist lab/panel/1,lab/panel/2 serves them; PORT is the argument.
import queue, sys, tango
text = open(sys.argv[2] if sys.argv[2:] else "examples/sequences/full-calibration.json").read()
ended = queue.Queue()
url = "tango://127.0.0.1:%s/lab/panel/%d#dbase=no"
panels = [tango.DeviceProxy(url % (sys.argv[1], n)) for n in (1, 2)]
for panel in panels:
    panel.Load(text)
    panel.Start()
    panel.subscribe_event("Outcome", tango.EventType.CHANGE_EVENT, lambda event: event.attr_value
                          and event.attr_value.value != "none" and ended.put(event.device.name()))
ended_panels = set()  # a panel may tell twice: at the subscription and by its event
while len(ended_panels) < len(panels):
    ended_panels.add(ended.get(timeout=60))
for panel in panels:
    print(panel.dev_name(), panel.Outcome, "offset mean %.1f" % panel.OffsetMap.mean())
