#!/usr/bin/python3
"""The cost of Engine.propose (dict params, a Decision back) beside its floor, the bare
korvel_propose through ctypes with the parameters already encoded, measured in the same run.

Each sample is one call on a fresh session of 100 events (a user message, a registered tool and
98 more ingests); a session takes 25 calls, fewer than the 30 per minute after which the
built-in rate limit denies. Samples of the two kinds alternate, and medians are reported.

    KORVEL_LIBRARY=build-release/ffi/libkorvel.so PYTHONPATH=python bench/python_propose.py
"""
import ctypes
import json
import statistics
import sys
import time

import korvel
from korvel import _engine

SESSIONS = 200
CALLS_PER_SESSION = 25
EVENTS = 100
PARAMS = {"path": "reports/q3.txt", "mode": "r", "limit": 4096}
TOOL = "read_file"


def _session(tool_risk=korvel.Risk.LOW, label=None):
    engine = korvel.Engine()
    engine.register_tool(TOOL, risk=tool_risk, category="filesystem")
    engine.register_tool("http_post", risk=korvel.Risk.HIGH, category="network_outbound")
    first = engine.ingest("summarise the quarterly report", korvel.Trust.USER)
    for index in range(EVENTS - 1):
        engine.ingest(f"context chunk {index}", korvel.Trust.USER)
    if label:
        engine.label(first, label)
    return engine


def _raw(engine, tool, params):
    """The floor: one korvel_propose, plus the slot read a refused call needs."""
    lib = _engine._lib
    tool_bytes, params_bytes = tool.encode(), json.dumps(params, separators=(",", ":")).encode()
    out = ctypes.c_uint64()
    pointer, length = ctypes.c_void_p(), ctypes.c_uint64()

    def call():
        status = lib.korvel_propose(engine._handle, tool_bytes, len(tool_bytes), params_bytes,
                                    len(params_bytes), None, 0, None, 0, ctypes.byref(out))
        if status < 0 and lib.korvel_last_error(ctypes.byref(pointer), ctypes.byref(length)) == 0:
            lib.korvel_free_string(pointer, length)
        return status
    return call


def _bound(engine, tool, params):
    return lambda: engine.propose(tool, params)


def _sample(make_call, tool, label):
    engine = _session(label=label)
    call = make_call(engine, tool, PARAMS)
    times = []
    for _ in range(CALLS_PER_SESSION):
        start = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - start)
    engine.close()
    return times


def measure(tool, label):
    raw, bound = [], []
    for _ in range(SESSIONS):
        raw += _sample(_raw, tool, label)
        bound += _sample(_bound, tool, label)
    return statistics.median(raw) / 1000, statistics.median(bound) / 1000


def main():
    python = sys.version.split()[0]
    print(f"library {korvel.library_path} ({korvel.library_version}), Python {python}")
    calls = SESSIONS * CALLS_PER_SESSION
    print(f"{calls} calls of each kind, on sessions of {EVENTS} events; medians")
    print(f"{'case':<34}{'raw ctypes (us)':>16}{'Engine.propose (us)':>21}{'ratio':>8}")
    for name, tool, label in (("allowed, dict params", TOOL, None),
                              ("denied (local_sensitive), dict", "http_post", "local_sensitive")):
        raw, bound = measure(tool, label)
        print(f"{name:<34}{raw:>16.2f}{bound:>21.2f}{bound / raw:>8.2f}")


if __name__ == "__main__":
    main()
