"""The audit trail: export_events and verify_export."""
import json

import pytest

import korvel
from korvel import Trust, _engine

from conftest import SECRET_KEY


@pytest.fixture
def recorded(session):
    """A session of every kind of event: ingests, allowed and refused proposals, results."""
    session.ingest("<p>offer</p>", Trust.EXTERNAL)
    call = session.propose("read_file", {"path": "a.txt"})
    session.record_result(call, f"key {SECRET_KEY}")
    session.propose("http_post", {"url": "https://example.com"})
    return session


def test_export_verifies(recorded):
    text = recorded.export_events()
    lines = text.splitlines()
    assert [json.loads(line)["id"] for line in lines] == list(range(5))
    report = korvel.verify_export(text)
    assert report and report.ok
    assert (report.events, report.decisions, report.first_id, report.last_id) == (5, 2, 0, 4)
    assert len(report.last_integrity) == 64 and len(report.last_seal) == 64
    assert korvel.verify_export(text.encode()) == report


def test_slices_verify(recorded):
    whole = recorded.export_events()
    assert korvel.verify_export(recorded.export_events(2, 2)).last_id == 3
    assert korvel.verify_export(recorded.export_events(first=3)).events == 2
    assert recorded.export_events(0, 1 << 70) == whole
    assert recorded.export_events(99) == ""
    assert recorded.export_events(0, 0) == ""


def _change_integrity(lines):
    record = json.loads(lines[2])
    digit = record["integrity"][0]
    record["integrity"] = ("1" if digit == "0" else "0") + record["integrity"][1:]
    lines[2] = json.dumps(record, separators=(",", ":"), sort_keys=True)


def _drop_line(lines):
    del lines[2]


TAMPERING = [
    # (change, the line that fails, its reason)
    (_change_integrity, 3, "digest mismatch"),
    (_drop_line, 3, "gap in ids"),
    (lambda lines: lines.insert(1, "not json"), 2, "malformed line"),
]


@pytest.mark.parametrize("change, line, reason", TAMPERING, ids=[t[2] for t in TAMPERING])
def test_tampering_is_reported(recorded, change, line, reason):
    lines = recorded.export_events().splitlines()
    change(lines)
    report = korvel.verify_export("\n".join(lines) + "\n")
    assert not report
    assert (report.ok, report.line, report.reason) == (False, line, reason)
    assert report.detail
    # The verdict is in the report; the slot was emptied on the way.
    with pytest.raises(korvel.EventNotFound, match="event not found"):
        recorded.explain(999)


def test_an_empty_session_exports_nothing_and_verifies(engine):
    assert engine.export_events() == ""
    assert korvel.verify_export("").events == 0


@pytest.mark.parametrize("text", ["[" * 100000, b"\xff\xfe\n", '{"id":18446744073709551616}\n'])
def test_malformed_exports_get_a_report(text):
    report = korvel.verify_export(text)
    assert not report.ok
    assert report.reason


def test_a_library_without_the_audit_functions(engine, monkeypatch):
    class OlderLibrary:
        def __init__(self, library):
            self._library = library

        def __getattr__(self, name):
            if name in ("korvel_export_events", "korvel_verify_export"):
                raise AttributeError(name)
            return getattr(self._library, name)

    monkeypatch.setattr(_engine, "_lib", OlderLibrary(_engine._lib))
    with pytest.raises(korvel.KorvelError, match="without korvel_export_events"):
        engine.export_events()
    with pytest.raises(korvel.KorvelError, match="without korvel_verify_export"):
        korvel.verify_export("")


def test_audit_argument_errors(engine):
    with pytest.raises(TypeError):
        korvel.verify_export(["line"])
    with pytest.raises(TypeError):
        engine.export_events(max="all")
    with pytest.raises(ValueError):
        engine.export_events(max=-1)
    with pytest.raises(ValueError):
        engine.export_events(first=-1)
