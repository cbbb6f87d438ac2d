"""Ingest, labels, results and explanations."""
import pytest

import korvel
from korvel import Trust

from conftest import SECRET_KEY


def test_ingest_numbers_events_in_order(engine):
    ids = [engine.ingest("text"), engine.ingest(b"\x00\xff bytes", Trust.SYSTEM),
           engine.ingest(bytearray(b"x"), 4),
           engine.ingest(memoryview(b"y"), channel="c", sender="s", sender_id="1")]
    assert ids == [0, 1, 2, 3]


@pytest.mark.parametrize("trust, external", [(level, level >= Trust.EXTERNAL) for level in Trust])
def test_untrusted_content_is_labelled_external(engine, trust, external):
    assert engine.is_traced(engine.ingest("content", trust), "external") is external


@pytest.mark.parametrize("arguments, error", [
    (("x", 5), ValueError),
    (("x", -1), ValueError),
    (("x", "user"), TypeError),
    (("x", True), TypeError),
    ((42,), TypeError),
    (("x" * (korvel.MAX_BYTES + 1),), ValueError),
])
def test_ingest_rejects(engine, arguments, error):
    with pytest.raises(error):
        engine.ingest(*arguments)
    with pytest.raises(TypeError):
        engine.ingest("x", channel=1)


def test_content_at_the_limit_is_accepted(engine):
    assert engine.ingest(b"a" * korvel.MAX_BYTES) == 0


def test_labels_propagate(engine):
    source = engine.ingest("private notes")
    engine.label(source, "local_sensitive")
    engine.label(source, "")
    derived = engine.ingest("summary")
    assert engine.is_traced(derived, "local_sensitive")
    assert engine.is_traced(source, "")
    assert not engine.is_traced(derived, "Local_sensitive")
    assert not engine.is_traced(12345, "local_sensitive")
    with pytest.raises(TypeError):
        engine.label(source, b"raw")
    with pytest.raises(ValueError):
        engine.is_traced(-1, "x")


def test_record_result_flags_credentials(session):
    call = session.propose("read_file", {"path": ".env"})
    clean = session.record_result(call, "hello")
    flagged = session.record_result(call.event_id, f"token {SECRET_KEY}".encode(), code=-1)
    assert not session.is_traced(clean, "injected")
    assert session.is_traced(flagged, "injected")


@pytest.mark.parametrize("code, error", [(1 << 31, ValueError), (-(1 << 31) - 1, ValueError),
                                         ("0", TypeError)])
def test_record_result_rejects_codes(session, code, error):
    with pytest.raises(error):
        session.record_result(0, "out", code)


def test_explain_returns_the_causal_chain(session):
    page = session.ingest("page", Trust.EXTERNAL)
    call = session.propose("http_post")
    explanation = session.explain(call)
    assert explanation.chain == (0, page)
    assert explanation.text.startswith(f"Event {call.event_id} [external]. Chain: ")
    assert explanation.viewer_url is None
    with pytest.raises(korvel.EventNotFound) as missing:
        session.explain(999)
    assert missing.value.message == "event not found"
    assert isinstance(missing.value, LookupError)


def test_explain_links_to_the_viewer():
    with korvel.Engine(viewer_base_url="https://trace.example/") as engine:
        event = engine.ingest("x")
        assert engine.explain(event).viewer_url == f"https://trace.example/trace/event_{event}"
