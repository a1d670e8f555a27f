import copy
import pickle

import pytest

import deravirazev as d

ALL_TYPES = [
    d.DoubleVector,
    d.IntVector,
    d.uint16Vector,
    d.FlashCamTriggerVector,
    d.MultiPMTTriggerVector,
    d.PEListVector,
]

# Types whose elements can be made in Python, with sample elements and a plain-Python view of
# an item as read back.
SAMPLES = {
    d.DoubleVector: ([0.5, -1.5, 2.25, 1e-9, 7.0], float),
    d.IntVector: ([1, -2, 3, 2**31 - 1, -(2**31)], int),
    d.uint16Vector: ([0, 1, 2, 65535, 7], int),
    d.PEListVector: (
        [(0, [0.0]), (1, [1.0, 2.0]), (-5, []), (7, [3.5]), (2, [1e-9, 2e-9])],
        lambda item: (item[0], list(item[1])),
    ),
}
CONSTRUCTIBLE = list(SAMPLES)


def as_list(vector):
    _, plain = SAMPLES[type(vector)]
    return [plain(item) for item in vector]


def normalised(cls, values):
    _, plain = SAMPLES[cls]
    if cls is d.PEListVector:
        return [(c, list(t)) for c, t in values]
    return [plain(v) for v in values]


@pytest.mark.parametrize(
    "cls, equality, text",
    [
        (d.DoubleVector, True, True),
        (d.IntVector, True, True),
        (d.uint16Vector, True, True),
        (d.FlashCamTriggerVector, False, False),
        (d.MultiPMTTriggerVector, False, False),
        (d.PEListVector, True, False),
    ],
)
def test_operation_table(cls, equality, text):
    own = vars(cls)
    common = [
        "__init__",
        "append",
        "extend",
        "insert",
        "pop",
        "clear",
        "__getitem__",
        "__setitem__",
        "__delitem__",
        "__len__",
        "__bool__",
        "__iter__",
    ]
    assert all(name in own for name in common)
    for name in ["__eq__", "__ne__", "count", "remove", "__contains__"]:
        assert (name in own) == equality, name
    assert ("__repr__" in own) == text
    assert "__getbuffer__" not in own and "__buffer__" not in own


@pytest.mark.parametrize("cls", ALL_TYPES)
def test_empty_construction_copy_and_iterable(cls):
    v = cls()
    assert len(v) == 0 and not v and list(v) == []
    assert len(cls(v)) == 0 and len(cls([])) == 0 and len(cls(iter(()))) == 0


@pytest.mark.parametrize("cls", CONSTRUCTIBLE)
def test_list_operations_match_python_list(cls):
    values, _ = SAMPLES[cls]
    a, b, c, e, f = values
    v = cls(x for x in [a, b])
    model = normalised(cls, [a, b])
    steps = [
        lambda t: t.append(c),
        lambda t: t.extend([e, f]),
        lambda t: t.extend(t[0:2]),
        lambda t: t.insert(1, f),
        lambda t: t.insert(-2, a),
        lambda t: t.insert(len(t), b),
        lambda t: t.pop(),
        lambda t: t.pop(0),
        lambda t: t.pop(-2),
        lambda t: t.__setitem__(0, c),
        lambda t: t.__setitem__(-1, e),
        lambda t: t.__delitem__(1),
        lambda t: t.__delitem__(-1),
        lambda t: t.__delitem__(slice(None, None, 2)),
        lambda t: t.extend([a, b, c, e, f]),
        lambda t: t.__delitem__(slice(-1, 0, -3)),
        lambda t: t.__delitem__(slice(1, 3)),
        lambda t: t.__setitem__(slice(None, None, -1), type(t)(t)),
        lambda t: t.clear(),
    ]
    _, plain = SAMPLES[cls]
    for step in steps:
        result, expected = step(v), step(model)
        assert as_list(v) == model
        assert len(v) == len(model) and bool(v) == bool(model)
        if expected is not None:
            assert plain(result) == expected


@pytest.mark.parametrize("cls", CONSTRUCTIBLE)
def test_reads_by_index_and_slice(cls):
    values, plain = SAMPLES[cls]
    v = cls(values)
    expected = normalised(cls, values)
    assert [plain(v[i]) for i in range(len(v))] == expected
    assert [plain(v[-i]) for i in range(1, len(v) + 1)] == expected[::-1]
    for s in [slice(None), slice(1, 4), slice(None, None, -2), slice(10, 20), slice(-2, None)]:
        part = v[s]
        assert type(part) is cls
        assert as_list(part) == expected[s]
    part = v[0:2]
    part.clear()
    assert len(v) == len(values)


@pytest.mark.parametrize("cls", ALL_TYPES)
@pytest.mark.parametrize(
    "operation",
    [
        lambda v: v[0],
        lambda v: v[-1],
        lambda v: v.pop(),
        lambda v: v.pop(0),
        lambda v: v.__delitem__(0),
    ],
)
def test_index_errors_on_empty_vector(cls, operation):
    with pytest.raises(IndexError):
        operation(cls())


@pytest.mark.parametrize("cls", CONSTRUCTIBLE)
def test_index_errors(cls):
    values, _ = SAMPLES[cls]
    v = cls(values[:2])
    for operation in [
        lambda: v[2],
        lambda: v[-3],
        lambda: v.__setitem__(2, values[0]),
        lambda: v.insert(3, values[0]),
        lambda: v.insert(-3, values[0]),
        lambda: v.pop(2),
        lambda: v.__delitem__(-3),
    ]:
        with pytest.raises(IndexError):
            operation()
    with pytest.raises(RuntimeError):
        v[0:2] = cls(values[:1])
    assert len(v) == 2


@pytest.mark.parametrize("cls", CONSTRUCTIBLE)
def test_extend_and_slice_assignment_from_itself(cls):
    values, _ = SAMPLES[cls]
    v = cls(values[:3])
    v.extend(v)
    expected = normalised(cls, values[:3] * 2)
    assert as_list(v) == expected
    v[::-1] = v
    assert as_list(v) == expected[::-1]


@pytest.mark.parametrize("cls", CONSTRUCTIBLE)
def test_iterator_follows_the_current_length(cls):
    values, _ = SAMPLES[cls]
    v = cls(values[:3])
    it = iter(v)
    next(it)
    v.clear()
    assert list(it) == []
    v = cls(values[:1])
    it = iter(v)
    next(it)
    v.append(values[1])
    assert len(list(it)) == 1


def test_copy_constructor_is_independent():
    v = d.DoubleVector([1.0, 2.0])
    w = d.DoubleVector(v)
    w.append(3.0)
    w[0] = 9.0
    assert list(v) == [1.0, 2.0] and list(w) == [9.0, 2.0, 3.0]


@pytest.mark.parametrize("cls", [d.DoubleVector, d.IntVector, d.uint16Vector, d.PEListVector])
def test_equality_count_remove_contains(cls):
    values, _ = SAMPLES[cls]
    v = cls(values[:3] + values[:1])
    assert v == cls(values[:3] + values[:1])
    assert not (v != cls(values[:3] + values[:1]))
    assert v != cls(values[:3]) and not (v == cls(values[:3]))
    assert v.count(values[0]) == 2 and v.count(values[3]) == 0
    assert values[1] in v and values[3] not in v
    v.remove(values[0])
    assert as_list(v) == normalised(cls, values[1:3] + values[:1])
    with pytest.raises(ValueError):
        v.remove(values[3])


def test_record_vectors_compare_by_identity():
    for cls in [d.FlashCamTriggerVector, d.MultiPMTTriggerVector]:
        v = cls()
        assert v == v
        assert v != cls() and not (v == cls())


@pytest.mark.parametrize("cls", [d.DoubleVector, d.IntVector, d.uint16Vector])
def test_python_list_taken_where_numeric_vector_expected(cls):
    # __eq__ takes the vector type; a list gets there only by the implicit conversion.
    assert cls([1, 2]) == [1, 2]
    assert cls([1, 2]).__eq__([1, 2]) is True


def test_python_list_not_taken_for_pe_list():
    pe_list = d.PEListVector([(0, [0.0])])
    assert pe_list.__eq__([(0, [0.0])]) is NotImplemented


@pytest.mark.parametrize(
    "cls, bad",
    [
        (d.DoubleVector, "x"),
        (d.DoubleVector, None),
        (d.IntVector, 1.5),
        (d.IntVector, 2**31),
        (d.uint16Vector, -1),
        (d.uint16Vector, 65536),
        (d.PEListVector, (0, 1.0)),
        (d.PEListVector, (0, (1.0,))),
        (d.PEListVector, (0, [1.0], 2)),
        (d.PEListVector, (0.5, [1.0])),
    ],
)
def test_items_of_the_wrong_type_are_refused(cls, bad):
    v = cls()
    with pytest.raises(TypeError):
        v.append(bad)
    with pytest.raises(TypeError):
        v.insert(0, bad)
    assert len(v) == 0


def test_failed_extend_from_iterable_leaves_vector_unchanged():
    v = d.IntVector([1, 2])
    with pytest.raises(RuntimeError):
        v.extend(x for x in [3, 4, "five"])
    assert list(v) == [1, 2]


def test_numeric_items_are_python_numbers():
    assert type(d.DoubleVector([1])[0]) is float
    assert type(d.IntVector([1])[0]) is int
    assert type(d.uint16Vector([1])[0]) is int
    assert d.DoubleVector([1, 2.5]).count(1) == 1


def test_pe_list_from_python_list_of_tuples():
    pe_list = d.PEListVector([(0, [0.0, 1e-9])])
    assert len(pe_list) == 1
    channel, times = pe_list[0]
    assert channel == 0 and type(times) is d.DoubleVector and list(times) == [0.0, 1e-9]
    pe_list = d.PEListVector([(3, d.DoubleVector([1.0])), [4, []]])
    assert [(c, list(t)) for c, t in pe_list] == [(3, [1.0]), (4, [])]


def test_pe_list_item_refers_into_the_stored_entry():
    pe_list = d.PEListVector([(0, [0.0]), (1, [1.0])])
    item = pe_list[1]
    assert type(item) is tuple
    item[1].append(5.0)
    item[1][0] = -1.0
    assert list(pe_list[1][1]) == [-1.0, 5.0]
    for _, times in pe_list:
        times.append(9.0)
    assert [list(t) for _, t in pe_list] == [[0.0, 9.0], [-1.0, 5.0, 9.0]]
    pe_list[0] = (10, [2.0])
    assert pe_list[0][0] == 10 and list(pe_list[0][1]) == [2.0]


def test_pe_list_view_keeps_the_list_alive():
    times = d.generate_pe_list(2, 3, 1.0)[1][1]
    assert list(times) == [0.0, 1.0, 2.0]


def test_no_buffer_protocol():
    with pytest.raises(TypeError):
        memoryview(d.DoubleVector([1.0]))


@pytest.mark.parametrize("cls", ALL_TYPES)
@pytest.mark.parametrize("operation", [copy.copy, copy.deepcopy, pickle.dumps])
def test_no_copy_or_pickling(cls, operation):
    with pytest.raises(TypeError):
        operation(cls())
