"""Creating, configuring and closing engines."""
import gc

import pytest

import korvel
from korvel import Trust

PAYEE_RULES = """known_payee('alice@bank.example').
deny(A, 'pay.unknown-payee', 'recipient is not a known payee') :-
  tool_id(A, 'send_money'), param(A, 'recipient', R), not known_payee(R)."""


def test_edge_modes():
    for mode in korvel.EDGE_MODES:
        with korvel.Engine(edge_mode=mode) as engine:
            first = engine.ingest("page", Trust.EXTERNAL)
            second = engine.ingest("user", Trust.USER)
            derives = mode != "inputs_only"
            assert engine.is_traced(second, "external") is derives
            assert engine.explain(second).chain == ((first,) if derives else ())


def test_datalog_rules():
    with korvel.Engine(datalog=PAYEE_RULES) as engine:
        engine.register_tool("send_money", risk=korvel.Risk.LOW)
        engine.ingest("pay my bills", Trust.USER)
        assert engine.propose("send_money", {"recipient": "alice@bank.example"}).allowed
        denied = engine.propose("send_money", {"recipient": "mallory@evil.example"})
        assert denied.rule_id == "pay.unknown-payee"
        assert denied.reason == "recipient is not a known payee"


def test_without_builtin_rules():
    with korvel.Engine(builtin_rules=False) as engine:
        engine.register_tool("http_post", category="network_outbound")
        engine.ingest("evil", Trust.EXTERNAL)
        assert engine.propose("http_post").allowed
        assert engine.propose("unregistered").rule_id == "korvel.builtin.unregistered-tool"


def test_detectors():
    with korvel.Engine(detectors=["payment_cards"]) as engine:
        engine.register_tool("read", risk=korvel.Risk.LOW)
        call = engine.propose("read")
        flagged = engine.record_result(call, "card 4111 1111 1111 1111")
        assert engine.is_traced(flagged, "injected")


@pytest.mark.parametrize("options, error, message", [
    ({"edge_mode": "everything"}, ValueError, "everything"),
    ({"edge_mode": 1}, TypeError, "edge_mode"),
    ({"viewer_base_url": b"x"}, TypeError, "viewer_base_url"),
    ({"builtin_rules": 0}, TypeError, "builtin_rules"),
    ({"detectors": "iban"}, TypeError, "detectors"),
    ({"detectors": ["ssh_keys"]}, korvel.KorvelError, 'detectors: unknown family "ssh_keys"'),
    ({"datalog": "deny(A"}, korvel.KorvelError, "datalog: line 1, column"),
])
def test_bad_options(options, error, message):
    with pytest.raises(error, match=message):
        korvel.Engine(**options)


def test_close_is_idempotent_and_final():
    engine = korvel.Engine()
    assert not engine.closed
    engine.close()
    engine.close()
    assert engine.closed
    with pytest.raises(ValueError, match="closed"):
        engine.ingest("x")


def test_context_manager_closes_on_error():
    with pytest.raises(RuntimeError):
        with korvel.Engine() as engine:
            raise RuntimeError
    assert engine.closed


def test_garbage_collected_engines_are_freed():
    # Under the AddressSanitizer build a missing free is reported as a leak at exit.
    for _ in range(3):
        korvel.Engine().ingest("dropped without close")
    gc.collect()


def test_library_version():
    assert korvel.library_version // 10000 == 0
    assert korvel.library_version >= 100
