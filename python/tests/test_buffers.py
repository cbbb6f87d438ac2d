"""Every buffer the library hands out is given back exactly once.

The AddressSanitizer run of these tests also catches a double free or a leak that this count
cannot see.
"""
import pytest

import korvel
from korvel import _engine


class CountingLibrary:
    """Stands in for the loaded library, following each buffer from hand-out to free.

    An address may come back from the allocator once its buffer is freed, so what is checked
    is that every free gives back a buffer that is out, and that none is out at the end.
    """

    def __init__(self, library):
        self._library = library
        self.handed = 0
        self.out = set()
        self.wrong_frees = []

    def _hand(self, address):
        if address:
            self.handed += 1
            self.out.add(address)

    def __getattr__(self, name):
        return getattr(self._library, name)

    def _handing(self, function, pointer, length):
        status = function(pointer, length)
        if status == 0:
            self._hand(pointer._obj.value)  # pointer is byref(c_void_p)
        return status

    def korvel_last_error(self, pointer, length):
        return self._handing(self._library.korvel_last_error, pointer, length)

    def korvel_explain(self, handle, event, pointer, length):
        explain = self._library.korvel_explain
        return self._handing(lambda p, n: explain(handle, event, p, n), pointer, length)

    def korvel_export_events(self, handle, first, count, pointer, length):
        export = self._library.korvel_export_events
        return self._handing(lambda p, n: export(handle, first, count, p, n), pointer, length)

    def korvel_verify_export(self, text, size, pointer, length):
        verify = self._library.korvel_verify_export
        # A report comes with either status.
        status = verify(text, size, pointer, length)
        self._hand(pointer._obj.value)
        return status

    def korvel_check_policies_yaml(self, text, size, pointer, length):
        check = self._library.korvel_check_policies_yaml
        return self._handing(lambda p, n: check(text, size, p, n), pointer, length)

    def korvel_free_string(self, pointer, length):
        if pointer.value in self.out:
            self.out.remove(pointer.value)
        else:
            self.wrong_frees.append(pointer.value)
        self._library.korvel_free_string(pointer, length)


@pytest.fixture
def counting(monkeypatch):
    library = CountingLibrary(_engine._lib)
    monkeypatch.setattr(_engine, "_lib", library)
    return library


def _every_kind_of_buffer(engine):
    engine.register_tool("http_post", category="network_outbound")
    engine.ingest("page", korvel.Trust.EXTERNAL)
    engine.propose("http_post")  # a decision object
    engine.explain(0)  # an explanation
    with pytest.raises(korvel.EventNotFound):  # an error message
        engine.explain(99)
    with pytest.raises(korvel.PolicyError):  # a load error
        engine.load_policies("policies: 3\n")
    export = engine.export_events()  # an export
    assert korvel.verify_export(export)  # a report
    assert not korvel.verify_export(export[1:])  # a report and the slot's message
    assert engine.check_policies("policies: []").rules == 0  # a policy report


def test_each_buffer_is_freed_once(counting):
    with korvel.Engine() as engine:
        _every_kind_of_buffer(engine)
    assert counting.handed == 9
    assert counting.out == set()
    assert counting.wrong_frees == []


def test_buffers_are_freed_when_decoding_fails(counting, monkeypatch):
    class BrokenJson:
        @staticmethod
        def loads(text):
            raise ValueError("cannot decode")

    with korvel.Engine() as engine:
        engine.ingest("x")
        monkeypatch.setattr(_engine, "json", BrokenJson)
        with pytest.raises(ValueError, match="cannot decode"):
            engine.explain(0)
        assert engine.propose("no_such_tool").outcome is korvel.Outcome.DENY
    assert counting.handed == 2
    assert (counting.out, counting.wrong_frees) == (set(), [])
