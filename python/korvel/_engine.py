"""Engine: one engine session of libkorvel behind a Python object."""
from __future__ import annotations

import ctypes
import json
import os
import threading
from itertools import islice
from pathlib import Path
from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Tuple, Union

from . import _library as c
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
    Risk,
    Trust,
    VerifyReport,
)

_lib, library_path, library_version = c.load()

EDGE_MODES = ("session", "session_and_inputs", "inputs_only")
_EVENT_ID_LIMIT = 1 << 64
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_JSON = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, allow_nan=False)
try:
    # JSONEncoder.encode builds its C encoder anew on every call, which costs as much as the
    # encoding itself; this one is built once, with the same settings.
    _c_encoder = json.encoder.c_make_encoder(  # type: ignore[attr-defined]
        None, _JSON.default, json.encoder.encode_basestring, None, ":", ",", False, False, False)
except (AttributeError, TypeError):  # no C accelerator in this Python
    _c_encoder = None

Bytes = Union[str, bytes, bytearray, memoryview]
Params = Union[Mapping[str, Any], str, bytes, None]
PolicySource = Union[str, bytes, "os.PathLike[str]"]


# ---- Arguments ---------------------------------------------------------------------------


def _json(value: Any, what: str) -> bytes:
    """Compact UTF-8 JSON; TypeError or ValueError for what JSON cannot hold."""
    text = "".join(_c_encoder(value, 0)) if _c_encoder is not None else _JSON.encode(value)
    return _limit(text.encode("utf-8"), what)


def _limit(data: bytes, what: str) -> bytes:
    if len(data) > c.MAX_BYTES:
        raise ValueError(f"{what} is {len(data)} bytes; the limit is {c.MAX_BYTES} bytes")
    return data


def _bytes(value: Bytes, what: str) -> bytes:
    if isinstance(value, str):
        return _limit(value.encode("utf-8"), what)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _limit(bytes(value), what)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _text(value: str, what: str) -> bytes:
    # Names and notes are text: the library would turn bytes that are not UTF-8, or a text over
    # the limit, into the empty text, so both are refused here instead.
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    return _limit(value.encode("utf-8"), what)


def _event_id(value: Any, what: str = "event") -> int:
    if isinstance(value, Decision):
        return value.event_id
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an event id (int), not {type(value).__name__}")
    if not 0 <= value < _EVENT_ID_LIMIT:
        raise ValueError(f"{what} {value} is not an event id (0 to 2**64 - 1)")
    return value


def _trust(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"trust must be a Trust, not {type(value).__name__}")
    if not Trust.SYSTEM <= value <= Trust.UNKNOWN:
        raise ValueError(f"trust {value} is not a trust level (0 to 4)")
    return int(value)


def _risk(value: Any) -> str:
    if isinstance(value, str):
        # ASCII case only, as the library reads it: "hıgh" is not "high".
        if not value.isascii() or value.upper() not in Risk.__members__:
            raise ValueError(f"risk {value!r} is not one of low, medium, high, critical")
        value = Risk[value.upper()]
    if not isinstance(value, Risk):
        raise TypeError(f"risk must be a Risk or its name, not {type(value).__name__}")
    return value.name.lower()


def _params(params: Params) -> Optional[bytes]:
    if type(params) is dict:  # the common case, before the slower checks
        return _json(params, "params")
    if params is None:
        return None
    if isinstance(params, Mapping):
        return _json(dict(params), "params")
    if isinstance(params, (str, bytes, bytearray, memoryview)):
        return _bytes(params, "params")
    raise TypeError(f"params must be a mapping, str or bytes, not {type(params).__name__}")


def _sources(sources: Iterable[Any]) -> Any:
    if type(sources) is tuple and not sources:
        return None, 0
    # One past the limit is enough to know it is exceeded; an endless iterable stops there.
    ids = [_event_id(source, "source") for source in islice(sources, c.MAX_INPUT_SOURCES + 1)]
    if len(ids) > c.MAX_INPUT_SOURCES:
        raise ValueError(f"more than {c.MAX_INPUT_SOURCES} sources")
    return (ctypes.c_uint64 * len(ids))(*ids) if ids else None, len(ids)


def _optional_string(value: Optional[str], what: str) -> None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")


def _engine_options(edge_mode: Optional[str], viewer_base_url: Optional[str],
                    datalog: Optional[str], builtin_rules: bool,
                    detectors: Optional[Sequence[str]]) -> Optional[bytes]:
    options: dict = {}
    _optional_string(edge_mode, "edge_mode")
    _optional_string(viewer_base_url, "viewer_base_url")
    _optional_string(datalog, "datalog")
    if edge_mode is not None:
        if edge_mode not in EDGE_MODES:
            raise ValueError(f"edge_mode {edge_mode!r} is not one of {', '.join(EDGE_MODES)}")
        options["edge_mode"] = edge_mode
    if viewer_base_url is not None:
        options["viewer_base_url"] = viewer_base_url
    if datalog is not None:
        options["datalog"] = datalog
    if not isinstance(builtin_rules, bool):
        raise TypeError(f"builtin_rules must be bool, not {type(builtin_rules).__name__}")
    if not builtin_rules:
        options["builtin_rules"] = False
    if detectors is not None:
        if isinstance(detectors, (str, bytes)) or not all(isinstance(d, str) for d in detectors):
            raise TypeError("detectors must be a sequence of family names (str)")
        options["detectors"] = list(detectors)
    return _json(options, "options") if options else None


def _policy_text(source: PolicySource) -> Tuple[bytes, Optional[str]]:
    """The document's bytes and, when it came from a file, the file's path."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _bytes(source, "policy document"), None
    if isinstance(source, str) and ("\n" in source or not _names_file(source)):
        return _bytes(source, "policy document"), None
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"policies must be YAML text or a path, not {type(source).__name__}")
    path = os.fspath(source)
    return _limit(Path(path).read_bytes(), path), path


def _names_file(text: str) -> bool:
    return text.endswith((".yaml", ".yml")) or os.path.isfile(text)


# ---- Results -----------------------------------------------------------------------------


def _take(pointer: ctypes.c_void_p, length: ctypes.c_uint64) -> bytes:
    """Copies out a buffer the library handed over and gives it back, whatever happens."""
    if not pointer.value:  # the empty text is handed out as NULL and 0
        return b""
    try:
        return ctypes.string_at(pointer.value, length.value)
    finally:
        _lib.korvel_free_string(pointer, length)


def _slot_bytes() -> Optional[bytes]:
    """The calling thread's last-error text, moved out of the library; None when empty."""
    pointer, length = ctypes.c_void_p(), ctypes.c_uint64()
    if _lib.korvel_last_error(ctypes.byref(pointer), ctypes.byref(length)) != c.OK:
        return None
    return _take(pointer, length)


def _slot() -> Optional[dict]:
    """The calling thread's last-error object; None when the slot is empty."""
    data = _slot_bytes()
    if data is None:
        return None
    try:
        found = json.loads(data.decode("utf-8"))
    except ValueError:
        return {"error": data.decode("utf-8", "replace")}
    return found if isinstance(found, dict) else None


def _error_message(fallback: str) -> str:
    found = _slot()
    message = found.get("error") if found else None
    return message if isinstance(message, str) else fallback


def _failure(status: int, what: str) -> KorvelError:
    if status == c.ERROR:
        return KorvelError(_error_message(f"{what} failed"))
    return KorvelError(f"{what} returned an unexpected status {status}")


_LOAD_ERROR_PREFIX = "Parse("
_OUTCOME_OF_STATUS = {c.DENIED: Outcome.DENY, c.ESCALATED: Outcome.ESCALATE}


# Decision objects repeat (one per rule that refuses), so their parsed form is kept: reading
# one costs a dictionary look-up instead of a JSON parse. Bounded; emptied when full.
_DECISION_CACHE: Dict[bytes, Tuple[Optional[str], Optional[str]]] = {}
_DECISION_CACHE_SIZE = 1024


def _rule_and_reason(data: bytes) -> Tuple[Optional[str], Optional[str]]:
    try:
        found = json.loads(data.decode("utf-8"))
    except ValueError:
        return None, None
    if not isinstance(found, dict):
        return None, None
    rule_id, reason = found.get("rule_id"), found.get("reason")
    return (rule_id if isinstance(rule_id, str) else None,
            reason if isinstance(reason, str) else None)


def _refusal(status: int, event_id: int) -> Decision:
    # The status decides the outcome; should the decision object be missing or unreadable, the
    # call stays refused, with no rule named.
    data = _slot_bytes()
    found = _DECISION_CACHE.get(data) if data is not None else (None, None)
    if found is None:
        found = _rule_and_reason(data)
        if found[0] is not None:  # a text that did not parse is not remembered
            if len(_DECISION_CACHE) >= _DECISION_CACHE_SIZE:
                _DECISION_CACHE.clear()
            _DECISION_CACHE[data] = found
    return Decision(_OUTCOME_OF_STATUS[status], found[0], found[1], event_id)


def _require(name: str) -> Any:
    function = getattr(_lib, name, None)
    if function is None:
        raise KorvelError(f"{library_path} is a Korvel build without {name}")
    return function


def _read_report(data: bytes) -> VerifyReport:
    found = json.loads(data.decode("utf-8"))
    fields = VerifyReport.__dataclass_fields__
    return VerifyReport(**{key: value for key, value in found.items() if key in fields})


def verify_export(text: Union[str, bytes, bytearray, memoryview]) -> VerifyReport:
    """Checks an export of Engine.export_events offline: every event digest and decision seal
    recomputed from the text alone. Returns the report, which is false when it does not verify
    (a text over MAX_EXPORT_BYTES, 1 GiB, fails with the reason "limit exceeded").
    """
    verify = _require("korvel_verify_export")
    if isinstance(text, str):
        data = text.encode("utf-8")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"text must be str or bytes, not {type(text).__name__}")
    pointer, length = ctypes.c_void_p(), ctypes.c_uint64()
    status = verify(data, len(data), ctypes.byref(pointer), ctypes.byref(length))
    if pointer.value is None:  # nothing was verified: the arguments were refused
        raise _failure(status, "verify_export")
    report = _take(pointer, length)
    if status != c.OK:
        _slot_bytes()  # "export does not verify": the report says more
    return _read_report(report)


def _read_policy_report(data: bytes) -> PolicyReport:
    found = json.loads(data.decode("utf-8"))
    error = found["error"]
    problem = None if error is None else PolicyProblem(
        error["message"], error["line"], error["column"], error["path"], error["text"])
    warnings = tuple(PolicyWarning(w["code"], w["message"], w["line"], w["column"], w["path"])
                     for w in found["warnings"])
    return PolicyReport(problem, found["rules"], warnings)


def check_policies(text_or_path: PolicySource) -> PolicyReport:
    """Checks one YAML policy document without loading it anywhere: its load error, if any,
    with its position, and the warnings for likely mistakes (unknown keys, risks and trust
    names, rules that can never fire or decide, ...). Takes what Engine.load_policies takes.
    """
    check = _require("korvel_check_policies_yaml")
    text, _ = _policy_text(text_or_path)
    pointer, length = ctypes.c_void_p(), ctypes.c_uint64()
    status = check(text, len(text), ctypes.byref(pointer), ctypes.byref(length))
    if status != c.OK:
        raise _failure(status, "check_policies")
    return _read_policy_report(_take(pointer, length))


# ---- The engine --------------------------------------------------------------------------


class Engine:
    """One agent session: its events, labels, tools, rules and decisions, in memory.

    Use it as a context manager, or call close(); it is also freed when garbage-collected.
    One engine may be shared by any number of threads: calls are serialised, and each reads
    its own result on its own thread.
    """

    _handle: Optional[int] = None

    def __init__(self, edge_mode: Optional[str] = None, viewer_base_url: Optional[str] = None,
                 datalog: Optional[str] = None, builtin_rules: bool = True,
                 detectors: Optional[Sequence[str]] = None) -> None:
        options = _engine_options(edge_mode, viewer_base_url, datalog, builtin_rules, detectors)
        handle = ctypes.c_void_p()
        status = _lib.korvel_engine_new_with_options(options, len(options or b""),
                                                     ctypes.byref(handle))
        if status != c.OK or not handle.value:
            raise _failure(status, "creating an engine")
        self._lock = threading.Lock()
        self._free = _lib.korvel_engine_free  # kept for __del__ at interpreter exit
        self._handle = handle.value

    # -- life cycle

    def close(self) -> None:
        """Frees the engine; waits for calls in progress on other threads. Idempotent."""
        lock = getattr(self, "_lock", None)
        if lock is None:
            return
        with lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self._free(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def _call(self, function: Any, *arguments: Any) -> int:
        # The handle is read and used under the lock so that close() can never free it while a
        # call on another thread still uses it.
        with self._lock:
            if self._handle is None:
                raise ValueError("the engine is closed")
            return function(self._handle, *arguments)

    # -- tools and policies

    def register_tool(self, name: str, *, risk: Union[Risk, str] = Risk.MEDIUM,
                      category: Optional[str] = None) -> None:
        """Registers a tool, replacing any tool of that name; unregistered tools are denied."""
        name_bytes = _text(name, "name")
        description: dict = {"risk": _risk(risk)}
        if category is not None:
            _optional_string(category, "category")
            description["category"] = category
        encoded = _json(description, "tool description")
        status = self._call(_lib.korvel_register_tool, name_bytes, len(name_bytes), encoded,
                            len(encoded))
        if status != c.OK:
            raise _failure(status, "register_tool")

    def load_policies(self, text_or_path: PolicySource) -> None:
        """Appends the rules of one YAML policy document, all or none.

        bytes, or a str with a line break, are the document; a path (a str that ends in .yaml
        or .yml or names an existing file, or an os.PathLike) is read. Raises PolicyError.
        """
        text, path = _policy_text(text_or_path)
        status = self._call(_lib.korvel_load_policies_yaml, text, len(text))
        if status == c.OK:
            return
        if status != c.ERROR:
            raise _failure(status, "load_policies")
        message = _error_message("load_policies failed")
        # Only the loader's own error is a PolicyError; a fault of the engine stays a KorvelError.
        if message.startswith(_LOAD_ERROR_PREFIX):
            raise PolicyError(message, path)
        raise KorvelError(message)

    def check_policies(self, text_or_path: PolicySource) -> PolicyReport:
        """The same as korvel.check_policies; the engine is neither read nor changed."""
        return check_policies(text_or_path)

    # -- events

    def ingest(self, content: Bytes, trust: Union[Trust, int] = Trust.USER, *,
               channel: Optional[str] = None, sender: Optional[str] = None,
               sender_id: Optional[str] = None) -> EventId:
        """Records content entering the agent's context; returns its event id."""
        data = _bytes(content, "content")
        level = _trust(trust)
        metadata = {}
        for key, value in (("channel", channel), ("sender", sender), ("sender_id", sender_id)):
            if value is not None:
                _optional_string(value, key)
                metadata[key] = value
        encoded = _json(metadata, "metadata") if metadata else None
        out = ctypes.c_uint64()
        status = self._call(_lib.korvel_ingest, data, len(data), level, encoded,
                            len(encoded or b""), ctypes.byref(out))
        if status != c.OK:
            raise _failure(status, "ingest")
        return out.value

    def label(self, event: Union[EventId, Decision], name: str) -> None:
        """Adds a label to an event; events derived from it later carry it too."""
        event_id, text = _event_id(event), _text(name, "label")
        status = self._call(_lib.korvel_set_label, event_id, text, len(text))
        if status != c.OK:
            raise _failure(status, "label")

    def is_traced(self, event: Union[EventId, Decision], name: str) -> bool:
        """Whether the event carries the label."""
        event_id, text = _event_id(event), _text(name, "label")
        out = ctypes.c_int32()
        status = self._call(_lib.korvel_is_traced, event_id, text, len(text), ctypes.byref(out))
        if status != c.OK:
            raise _failure(status, "is_traced")
        return out.value == 1

    # -- decisions

    def propose(self, tool: str, params: Params = None, *, note: Optional[str] = None,
                sources: Iterable[Union[EventId, Decision]] = ()) -> Decision:
        """Records a proposed call and returns the engine's decision on it."""
        tool_bytes = _text(tool, "tool")
        params_bytes = _params(params)
        note_bytes = None if note is None else _text(note, "note")
        source_ids, source_count = _sources(sources)
        out = ctypes.c_uint64()
        with self._lock:  # as in _call, written out on this hot path
            if self._handle is None:
                raise ValueError("the engine is closed")
            status = _lib.korvel_propose(self._handle, tool_bytes, len(tool_bytes), params_bytes,
                                         len(params_bytes or b""), note_bytes,
                                         len(note_bytes or b""), source_ids, source_count,
                                         ctypes.byref(out))
        if status == c.OK:
            return Decision(Outcome.ALLOW, None, None, out.value)
        if status in _OUTCOME_OF_STATUS:
            return _refusal(status, out.value)
        raise _failure(status, "propose")

    def enforce(self, tool: str, params: Params = None, *, note: Optional[str] = None,
                sources: Iterable[Union[EventId, Decision]] = ()) -> Decision:
        """propose(), raising Denied or Escalated unless the call is allowed."""
        decision = self.propose(tool, params, note=note, sources=sources)
        if decision.outcome is Outcome.DENY:
            raise Denied(decision)
        if decision.outcome is Outcome.ESCALATE:
            raise Escalated(decision)
        return decision

    def record_result(self, call: Union[Decision, EventId], output: Bytes,
                      code: int = 0) -> EventId:
        """Records what an executed call returned; output with credentials or personal data
        is labelled "injected"."""
        call_id = _event_id(call, "call")
        data = _bytes(output, "output")
        if isinstance(code, bool) or not isinstance(code, int):
            raise TypeError(f"code must be int, not {type(code).__name__}")
        if not _INT32_MIN <= code <= _INT32_MAX:
            raise ValueError(f"code {code} does not fit in 32 bits")
        out = ctypes.c_uint64()
        status = self._call(_lib.korvel_record_result, call_id, data, len(data), code,
                            ctypes.byref(out))
        if status != c.OK:
            raise _failure(status, "record_result")
        return out.value

    def explain(self, event: Union[EventId, Decision]) -> Explanation:
        """The event's causal chain and an account of it; EventNotFound for an unknown id."""
        event_id = _event_id(event)
        pointer, length = ctypes.c_void_p(), ctypes.c_uint64()
        status = self._call(_lib.korvel_explain, event_id, ctypes.byref(pointer),
                            ctypes.byref(length))
        if status == c.NOT_FOUND:
            raise EventNotFound(_error_message(f"event {event_id} not found"))
        if status != c.OK:
            raise _failure(status, "explain")
        found = json.loads(_take(pointer, length).decode("utf-8"))
        return Explanation(found["text"], tuple(found["trace_chain"]), found.get("viewer_url"))

    # -- the audit trail

    def export_events(self, first: EventId = 0, max: Optional[int] = None) -> str:
        """The sealed events from id first on, at most max of them (None: to the end), as JSON
        Lines that verify_export checks offline; "" when first is past the last event."""
        export = _require("korvel_export_events")
        first_id = _event_id(first, "first")
        if max is not None:
            if isinstance(max, bool) or not isinstance(max, int):
                raise TypeError(f"max must be int or None, not {type(max).__name__}")
            if max < 0:
                raise ValueError(f"max {max} is negative")
            if max == 0:  # the library reads 0 as "to the end"
                return ""
        pointer, length = ctypes.c_void_p(), ctypes.c_uint64()
        status = self._call(export, first_id, min(max or 0, _EVENT_ID_LIMIT - 1),
                            ctypes.byref(pointer), ctypes.byref(length))
        if status != c.OK:
            raise _failure(status, "export_events")
        return _take(pointer, length).decode("utf-8")
