"""Items handed out by a vector are detached before the vector's storage can move.

Each case runs in its own interpreter with poisoned freed memory: reading through a dangling
pointer would show garbage or crash that interpreter only.
"""

import pytest

PE_RESIZES = [
    "pe.append((9, [9.0]))",
    "pe.extend([(9, [9.0])] * 100)",
    "pe.extend(d.generate_pe_list(100, 1, 1.0))",
    "pe.extend(pe)",
    "pe.insert(0, (9, [9.0]))",
    "pe.pop()",
    "pe.pop(0)",
    "pe.clear()",
    "del pe[0]",
    "del pe[::2]",
    "pe[::-1] = d.PEListVector(pe)",
    "pe.remove((0, [0.0, 1.0, 2.0]))",
]


@pytest.mark.parametrize("resize", PE_RESIZES)
def test_pe_list_times_detach_on_resize(run_python, resize):
    out = run_python(
        f"""
        import deravirazev as d
        pe = d.generate_pe_list(4, 3, 1.0)
        first = pe[0][1]
        by_iteration = [times for _, times in pe]
        last = pe[-1][1]
        {resize}
        for _ in range(3):
            junk = d.generate_pe_list(50, 20, 7.0)
        assert list(first) == [0.0, 1.0, 2.0], list(first)
        assert all(list(t) == [0.0, 1.0, 2.0] for t in by_iteration)
        # Detached views are independent: they still work but no longer reach the list.
        first.append(5.0)
        first[0] = -1.0
        assert list(first) == [-1.0, 1.0, 2.0, 5.0]
        assert all(list(times) != [-1.0, 1.0, 2.0, 5.0] for _, times in pe)
        assert list(last) == [0.0, 1.0, 2.0]
        del pe
        assert list(last) == [0.0, 1.0, 2.0]
        print("ok")
        """
    )
    assert out.split() == ["ok"]


def test_pe_list_times_read_after_resize_refer_into_the_list(run_python):
    run_python(
        """
        import deravirazev as d
        pe = d.generate_pe_list(2, 1, 1.0)
        old = pe[0][1]
        pe.append((5, [5.0]))
        new = pe[0][1]
        assert new is not old
        new.append(3.0)
        assert list(pe[0][1]) == [0.0, 3.0] and list(old) == [0.0]
        """
    )


def test_unresized_pe_list_keeps_views_live(run_python):
    run_python(
        """
        import deravirazev as d
        pe = d.generate_pe_list(2, 1, 1.0)
        view = pe[1][1]
        assert pe[1][1] is view
        pe[1] = (7, [4.0, 5.0])
        assert list(view) == [4.0, 5.0]
        view.append(6.0)
        assert list(pe[1][1]) == [4.0, 5.0, 6.0]
        """
    )


def test_iterator_over_resized_pe_list(run_python):
    run_python(
        """
        import deravirazev as d
        pe = d.generate_pe_list(3, 2, 1.0)
        it = iter(pe)
        _, times = next(it)
        pe.extend(d.generate_pe_list(100, 2, 1.0))
        assert list(times) == [0.0, 1.0]
        assert sum(1 for _ in it) == 102
        pe.clear()
        assert list(it) == []
        """
    )


def test_many_handed_out_items_are_released(run_python):
    # Book-keeping of items that are gone must not grow without bound.
    run_python(
        """
        import gc, tracemalloc
        import deravirazev as d
        pe = d.generate_pe_list(1000, 1, 1.0)
        def walk():
            for _ in range(5):
                for _, times in pe:
                    times[0]
        walk()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            walk()
        grown = tracemalloc.get_traced_memory()[0] - before
        assert grown < 2_000_000, grown
        pe.append((1, [1.0]))
        """
    )


RECORD_RESIZES = [
    "records.append(records[1])",
    "records.extend(records)",
    "records.extend([records[1]] * 50)",
    "records.extend(cam.simulate(pes))",
    "records.insert(0, records[-1])",
    "records.pop()",
    "records.pop(0)",
    "records.clear()",
    "del records[0]",
    "del records[1:]",
    "records[:] = type(records)(records)",
]


@pytest.mark.parametrize("resize", RECORD_RESIZES)
def test_flashcam_records_and_waveforms_detach_on_resize(run_python, flashcam_kwargs, spread_pes, resize):
    run_python(
        f"""
        import gc
        import deravirazev as d

        def snapshot(r):
            return (r.channel, r.trigger_time_s, r.trigger_time_ticks, r.baseline, r.intsum, list(r.waveform))

        cam = d.FlashCam(**{flashcam_kwargs!r})
        pes = {spread_pes!r}
        records = cam.simulate(pes)
        first = records[0]
        first_view = first.waveform
        loose_view = records[1].waveform            # its record object lives only through the view
        iterated = [r for r in records]
        expected = [snapshot(r) for r in records]
        {resize}
        gc.collect()
        junk = [cam.simulate(pes) for _ in range(5)]
        assert snapshot(first) == expected[0]
        assert list(first_view) == expected[0][5]
        assert list(loose_view) == expected[1][5]
        assert [snapshot(r) for r in iterated] == expected
        # The detached record and its view stay linked to each other, not to the vector.
        first_view.append(7)
        assert first.waveform[-1] == 7 and first.waveform is first_view
        first.channel = 1234
        assert all(r.channel != 1234 for r in records)
        assert all(len(r.waveform) == 16 for r in records)
        # Items read now refer into the vector again.
        if len(records):
            fresh = records[0]
            fresh.channel = 99
            fresh.waveform.append(3)
            assert records[0].channel == 99 and records[0].waveform[-1] == 3
        """
    )


def test_view_of_a_detached_record_keeps_working(run_python, flashcam_kwargs, spread_pes):
    run_python(
        f"""
        import deravirazev as d
        cam = d.FlashCam(**{flashcam_kwargs!r})
        records = cam.simulate({spread_pes!r})
        r = records[0]
        records.clear()
        w = r.waveform
        w.append(11)
        r.waveform = [1, 2]
        assert list(w) == [1, 2]
        popped = cam.simulate({spread_pes!r}).pop()
        v = popped.waveform
        del popped
        assert len(list(v)) == 16
        """
    )


@pytest.mark.parametrize("resize", RECORD_RESIZES)
def test_multipmt_records_detach_on_resize(run_python, multipmt_kwargs, resize):
    run_python(
        f"""
        import deravirazev as d
        kwargs = {multipmt_kwargs!r}
        kwargs["tot_noise"] = 0.0
        cam = d.MultiPMT(**kwargs)
        pes = [1e-6] * 5 + [2e-6] * 5 + [3e-6] * 5
        records = cam.simulate(pes)
        assert len(records) >= 2
        items = list(records)
        expected = [(r.time, r.channel, r.time_over_threshold, r.adc_sample) for r in items]
        {resize}
        junk = [cam.simulate(pes) for _ in range(5)]
        assert [(r.time, r.channel, r.time_over_threshold, r.adc_sample) for r in items] == expected
        items[0].adc_sample = 1
        assert all(r is not items[0] for r in records)
        """
    )


def test_records_read_again_without_resize_are_the_same_object(run_python, flashcam_kwargs, spread_pes):
    run_python(
        f"""
        import deravirazev as d
        cam = d.FlashCam(**{flashcam_kwargs!r})
        records = cam.simulate({spread_pes!r})
        r = records[2]
        assert records[2] is r and r.waveform is records[2].waveform
        records[2] = records[0]
        assert r.trigger_time_ticks == records[0].trigger_time_ticks
        """
    )
