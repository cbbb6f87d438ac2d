"""Korvel for Python: the policy engine of an AI agent's host, over libkorvel's C interface.

    with korvel.Engine() as engine:
        engine.register_tool("send_email", risk=korvel.Risk.HIGH, category="network_outbound")
        page = engine.ingest(html, korvel.Trust.EXTERNAL)
        decision = engine.propose("send_email", {"to": "a@example.com"})
        if not decision.allowed:
            print(decision.rule_id, decision.reason)
"""
from ._engine import (
    EDGE_MODES,
    Engine,
    check_policies,
    library_path,
    library_version,
    verify_export,
)
from ._library import MAX_BYTES, MAX_EXPORT_BYTES, MAX_INPUT_SOURCES
from ._types import (
    Decision,
    Denied,
    Escalated,
    EventId,
    EventNotFound,
    Explanation,
    KorvelError,
    Outcome,
    PolicyError,
    PolicyProblem,
    PolicyReport,
    PolicyWarning,
    Refused,
    Risk,
    Trust,
    VerifyReport,
)

__version__ = "0.1.0"

__all__ = [
    "EDGE_MODES",
    "MAX_BYTES",
    "MAX_EXPORT_BYTES",
    "MAX_INPUT_SOURCES",
    "Decision",
    "Denied",
    "Engine",
    "Escalated",
    "EventId",
    "EventNotFound",
    "Explanation",
    "KorvelError",
    "Outcome",
    "PolicyError",
    "PolicyProblem",
    "PolicyReport",
    "PolicyWarning",
    "Refused",
    "Risk",
    "Trust",
    "VerifyReport",
    "check_policies",
    "library_path",
    "library_version",
    "verify_export",
]
