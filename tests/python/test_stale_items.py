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
