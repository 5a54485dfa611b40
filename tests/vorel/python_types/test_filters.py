"""Event filters are values: setters change the filter and return a separate
copy, properties change it in place, sets are sets, the instance is shared."""
import pytest

import ModVorel
import pyqamapi

Vorel = ModVorel.Vorel
ALIVE, NOT_ALIVE, ANY = pyqamapi.InstanceState.ALIVE, pyqamapi.InstanceState.NOT_ALIVE, pyqamapi.InstanceState.ANY
FIRST, NEXT, GONE = (pyqamapi.InstanceEvent.FIRST_SAMPLE, pyqamapi.InstanceEvent.NEXT_SAMPLE,
                     pyqamapi.InstanceEvent.INSTANCE_GONE)


@pytest.fixture
def fresh():
    return Vorel.AltSv.staticGetDataEventFilter()


def test_a_new_filter_selects_everything(fresh):
    assert fresh.getInstance() is None and fresh.instance is None
    assert fresh.getInstanceState() == ANY and fresh.state == ANY
    assert fresh.getInstanceEvents() == set() and fresh.events == set()
    assert Vorel.AltSv.staticGetDataEventFilter() is not fresh


def test_setters_change_the_filter_and_return_a_separate_copy(fresh):
    copy = fresh.setInstanceState(ALIVE)
    assert copy is not fresh and type(copy) is Vorel.AltSvDataEventFilter
    assert fresh.getInstanceState() == ALIVE and copy.getInstanceState() == ALIVE
    copy.setInstanceEvents({FIRST})
    assert fresh.getInstanceEvents() == set() and copy.getInstanceEvents() == {FIRST}


def test_chained_setters_change_only_the_copies(fresh):
    last = fresh.setInstanceState(NOT_ALIVE).setInstanceEvents({NEXT, GONE})
    assert fresh.getInstanceState() == NOT_ALIVE and fresh.getInstanceEvents() == set()
    assert last.getInstanceState() == NOT_ALIVE and last.getInstanceEvents() == {NEXT, GONE}


def test_property_assignment_changes_the_filter_itself(fresh):
    assert fresh.__setattr__("state", ALIVE) is None
    fresh.events = frozenset({FIRST, FIRST, NEXT})
    assert fresh.state == ALIVE and fresh.events == {FIRST, NEXT}


def test_event_sets_are_copies_and_lists_are_refused(fresh):
    fresh.setInstanceEvents({FIRST})
    events = fresh.getInstanceEvents()
    events.add(GONE)
    assert fresh.getInstanceEvents() == {FIRST}
    fresh.setInstanceEvents(frozenset())
    assert fresh.getInstanceEvents() == set()
    for refused in [[FIRST], (FIRST,), {ALIVE}, None]:
        with pytest.raises(TypeError):
            fresh.setInstanceEvents(refused)
        with pytest.raises(TypeError):
            fresh.events = refused
    with pytest.raises(TypeError):
        fresh.setInstanceState(FIRST)
    assert fresh.getInstanceEvents() == set() and fresh.getInstanceState() == ANY


def test_the_instance_is_shared_not_copied(qam, fresh):
    x = Vorel.AltSv.staticCreateDataEntity(qam)
    copy = fresh.setInstance(x)
    assert fresh.getInstance() is x and copy.getInstance() is x and fresh.instance is x
    x.setParked(True)
    assert fresh.getInstance().getParked() is True
    fresh.setInstance(None)
    assert fresh.getInstance() is None and copy.getInstance() is x
    fresh.instance = x
    assert fresh.instance is x
    with pytest.raises(TypeError):
        fresh.setInstance(Vorel.AltAz.staticCreateDataEntity(qam))
