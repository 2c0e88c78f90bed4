# SPDX-License-Identifier: MIT
"""Frames as NumPy arrays over the pooled buffers, and what they keep alive."""
import gc
import sys

import numpy as np
import pytest

import korvane_seq as ks

# A size of its own per test, so that each test sees a pool nobody else uses.
sizes = iter((w, 3) for w in range(101, 200))


def filling(start=0):
    state = {"next": start, "frames": [], "writable": []}

    def acquire(frame):
        state["writable"].append(frame.flags.writeable)
        frame.fill(state["next"])
        state["next"] += 1
        state["frames"].append(frame)

    return state, acquire


def run(step):
    root = ks.SequenceList(1, False)
    root.add_sequence(step)
    assert root.run_all() is True


def test_the_acquire_function_fills_a_writable_view_of_the_pooled_buffer():
    width, height = next(sizes)
    state, acquire = filling(7)
    step = ks.SequenceXRay(2, width, height, acquire, None, 0)
    run(step)
    frames = state["frames"]
    assert [f.shape for f in frames] == [(height, width)] * 2
    assert all(f.dtype == np.uint16 for f in frames) and state["writable"] == [True, True]
    image = step.get_image(1)
    assert image.shape == (height, width) and image.dtype == np.uint16
    assert not image.flags.writeable
    assert np.shares_memory(image, frames[1])  # no copy
    assert int(image[0, 0]) == 8
    with pytest.raises(ValueError):
        image[0, 0] = 1
    assert step.get_image(2) is None


@pytest.mark.parametrize("kind", ["x-ray", "offset"])
def test_a_frame_kept_from_acquire_turns_read_only_once_the_call_returns(kind):
    width, height = next(sizes)
    state, acquire = filling(4)
    if kind == "x-ray":
        step = ks.SequenceXRay(1, width, height, acquire)
    else:
        step = ks.SequenceOffset(1, width, height, acquire)
    run(step)
    kept = state["frames"][0]
    assert not kept.flags.writeable
    with pytest.raises(ValueError):
        kept[0, 0] = 99
    with pytest.raises(ValueError):
        kept.flags.writeable = True
    assert int(step.get_image(0)[0, 0]) == 4


def test_the_processing_function_receives_read_only_views():
    width, height = next(sizes)
    _, acquire = filling(3)
    dark = ks.SequenceOffset(2, width, height, acquire)
    seen = []

    def process(images):
        seen.extend(images)
        return all(not image.flags.writeable for image in images)

    processing = ks.SequenceProcessingImage(1, process)
    processing.add_sequence_image(dark)
    root = ks.SequenceList(1, False)
    root.add_sequence(dark)
    root.add_sequence(processing)
    assert root.run_all() is True
    assert [int(image.max()) for image in seen] == [3, 4]
    assert np.shares_memory(seen[0], dark.get_image(0))


def test_a_viewed_buffer_is_never_lent_again():
    width, height = next(sizes)
    state, acquire = filling(1)
    step = ks.SequenceOffset(1, width, height, acquire)
    run(step)
    kept = step.get_image(0)
    del state["frames"][:]
    pool = step.pool
    assert (pool.buffers, pool.in_use) == (1, 1)
    run(step)  # begins anew: the first buffer would go back to the pool
    assert int(kept[0, 0]) == 1, "the kept frame was overwritten"
    assert not np.shares_memory(kept, step.get_image(0))
    assert (pool.buffers, pool.in_use) == (2, 2)
    del kept
    gc.collect()
    assert pool.in_use == 1  # handed back once the last array is gone
    run(step)
    assert pool.buffers == 2  # and lent again from the pool


def test_an_array_outlives_its_step_and_the_pool_keeps_count():
    width, height = next(sizes)
    state, acquire = filling(5)
    step = ks.SequenceXRay(1, width, height, acquire, None, 0)
    run(step)
    image = step.get_image(0)
    del state["frames"][:]
    pool = step.pool
    clients = pool.clients
    del step
    gc.collect()
    assert pool.clients == clients - 1
    assert pool.in_use == 1, "a buffer still viewed went back to the pool"
    assert int(image.sum()) == 5 * width * height
    other = ks.SequenceXRay(1, width, height, lambda frame: frame.fill(9), None, 0)
    run(other)
    assert int(image[0, 0]) == 5
    del image
    gc.collect()
    assert pool.in_use == 1  # only the new step's frame


def test_pool_inspection():
    width, height = next(sizes)
    assert ks.image_pool(width, height) is None
    step = ks.SequenceOffset(3, width, height, lambda frame: None)
    pool = ks.image_pool(width, height)
    assert (pool.width, pool.height, pool.dtype) == (width, height, np.dtype(np.uint16))
    assert any(p.width == width and p.height == height for p in ks.image_pools())
    assert step.pool.width == width
    assert pool.clients >= 1
    assert "ImagePool" in repr(pool)


def test_a_thousand_frames_leave_the_pool_and_the_references_as_they_were():
    width, height = next(sizes)
    seen = []

    def acquire(frame):
        frame[0, 0] = len(seen)
        seen.append(1)

    def process(images):
        return len(images) == 10

    xray = ks.SequenceXRay(10, width, height, acquire, None, 0)
    processing = ks.SequenceProcessingImage(1, process)
    processing.add_sequence_image(xray)
    inner = ks.SequenceList(1, False)
    inner.add_sequence(xray)
    inner.add_sequence(processing)
    root = ks.SequenceList(100, False)
    root.add_sequence(inner)
    root.run_all()  # warms the pool up to its working size
    pool = xray.pool
    before = (pool.buffers, pool.in_use, pool.clients)
    references = [sys.getrefcount(x) for x in (acquire, process, xray, processing, root)]
    gc.collect()
    objects = len(gc.get_objects())
    seen.clear()
    assert root.run_all() is True
    gc.collect()
    assert len(seen) == 100 * 10
    assert (pool.buffers, pool.in_use, pool.clients) == before
    assert [sys.getrefcount(x) for x in (acquire, process, xray, processing, root)] == references
    assert abs(len(gc.get_objects()) - objects) < 50
