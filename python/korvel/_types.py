"""The values and exceptions of the Python interface."""
from __future__ import annotations

import enum
import re
from dataclasses import dataclass
from typing import Optional, Tuple

EventId = int
"""An event's id: the engine numbers events from 0 in the order they are recorded."""


class Trust(enum.IntEnum):
    """How far content is trusted. EXTERNAL and UNKNOWN content is labelled "external"."""

    SYSTEM = 0
    OPERATOR = 1
    USER = 2
    EXTERNAL = 3
    UNKNOWN = 4


class Risk(enum.IntEnum):
    """A tool's risk. HIGH and CRITICAL tools need user or operator input in the session."""

    LOW = 0
    MEDIUM = 1
    HIGH = 2
    CRITICAL = 3


class Outcome(enum.Enum):
    """What the engine decided for a proposed call."""

    ALLOW = "allow"
    DENY = "deny"
    ESCALATE = "escalate"


@dataclass(frozen=True)
class Decision:
    """The decision on one proposed call.

    An allowed call has no deciding rule: rule_id and reason are then None.
    """

    outcome: Outcome
    rule_id: Optional[str]
    reason: Optional[str]
    event_id: EventId

    @property
    def allowed(self) -> bool:
        return self.outcome is Outcome.ALLOW


@dataclass(frozen=True)
class Explanation:
    """Why an event is what it is: chain holds the ids of the events it derives from, directly
    or not, in ascending order; text is a readable account with their labels."""

    text: str
    chain: Tuple[EventId, ...]
    viewer_url: Optional[str]


@dataclass(frozen=True)
class VerifyReport:
    """The outcome of verify_export; true when the export verifies.

    When it does not: line (counted from 1; 0 for the text as a whole), event_id (when the
    line got as far as its id), reason (for example "digest mismatch") and detail. When it
    does: how many events and decisions it covered, the ids of its first and last event, and
    the last integrity digest and decision seal, to keep and compare later.
    """

    ok: bool
    line: Optional[int] = None
    event_id: Optional[EventId] = None
    reason: Optional[str] = None
    detail: Optional[str] = None
    events: Optional[int] = None
    decisions: Optional[int] = None
    first_id: Optional[EventId] = None
    last_id: Optional[EventId] = None
    last_integrity: Optional[str] = None
    last_seal: Optional[str] = None

    def __bool__(self) -> bool:
        return self.ok


@dataclass(frozen=True)
class PolicyProblem:
    """The load error of a checked document: message and its position (1-based, None when
    unknown); path names the node inside the document, for example "policies[1].when"; text is
    the library's whole error text, as Engine.load_policies would report it."""

    message: str
    line: Optional[int]
    column: Optional[int]
    path: Optional[str]
    text: str


@dataclass(frozen=True)
class PolicyWarning:
    """A likely mistake in a document that loads; code is stable (docs/policies.md lists them)."""

    code: str
    message: str
    line: Optional[int]
    column: Optional[int]
    path: Optional[str]


@dataclass(frozen=True)
class PolicyReport:
    """What check_policies found: the load error (None when the document loads), how many
    rules it holds, and the warnings in text order. True when it loads without warnings."""

    error: Optional[PolicyProblem]
    rules: int
    warnings: Tuple[PolicyWarning, ...]

    def __bool__(self) -> bool:
        return self.error is None and not self.warnings


class KorvelError(Exception):
    """A call that the library rejected or could not carry out; message is the library's."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class EventNotFound(KorvelError, LookupError):
    """The engine holds no event of that id."""


# The loader's rendering: Parse(Error("<message>", line: L, column: C)), the position optional.
_LOAD_ERROR = re.compile(
    r'^Parse\(Error\("(?P<message>(?:[^"\\]|\\.)*)"'
    r"(?:, line: (?P<line>\d+), column: (?P<column>\d+))?\)\)$",
    re.DOTALL,
)
_ESCAPE = re.compile(r"\\(.)", re.DOTALL)


def _unescape(escape: "re.Match[str]") -> str:
    return "\n" if escape.group(1) == "n" else escape.group(1)


class PolicyError(KorvelError):
    """A policy document that does not load; no rule of it was added.

    message is the loader's message; line and column (1-based) locate the offending node when
    known; path is the file the document came from, if any. error_text is the library's whole
    error text.
    """

    def __init__(self, error_text: str, path: Optional[str] = None) -> None:
        match = _LOAD_ERROR.match(error_text)
        self.error_text = error_text
        self.path = path
        self.line: Optional[int] = None
        self.column: Optional[int] = None
        message = error_text
        if match:
            message = _ESCAPE.sub(_unescape, match["message"])
            if match["line"] is not None:
                self.line = int(match["line"])
                self.column = int(match["column"])
        super().__init__(message)

    def __str__(self) -> str:
        where = [str(part) for part in (self.path, self.line, self.column) if part is not None]
        return ":".join(where) + ": " + self.message if where else self.message


class Refused(Exception):
    """A proposed call that Engine.enforce did not allow; decision says which rule and why."""

    def __init__(self, decision: Decision) -> None:
        super().__init__(f"{decision.rule_id}: {decision.reason}")
        self.decision = decision


class Denied(Refused):
    """A proposed call that was denied."""


class Escalated(Refused):
    """A proposed call that needs a human's approval before it may run."""
