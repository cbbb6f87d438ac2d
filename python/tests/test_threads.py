"""One engine shared by eight threads: each reads its own decisions and errors."""
import threading

import korvel
from korvel import Outcome

THREADS = 8
ROUNDS = 150


def _policy(index):
    action = "deny" if index % 2 == 0 else "escalate"
    return (f"policies:\n  - name: thread.{index}\n    when:\n      tool: tool_{index}\n"
            f"    action: {action}\n    message: \"refused for thread {index}\"\n")


def _worker(engine, index, failures):
    expected = Outcome.DENY if index % 2 == 0 else Outcome.ESCALATE
    try:
        for _ in range(ROUNDS):
            refused = engine.propose(f"tool_{index}", {"thread": index})
            allowed = engine.propose("shared")
            if (refused.outcome, refused.rule_id, refused.reason) != (
                    expected, f"thread.{index}", f"refused for thread {index}"):
                failures.append((index, refused))
            if not allowed.allowed or allowed.rule_id is not None:
                failures.append((index, allowed))
            try:
                engine.explain(1 << 40)
                failures.append((index, "explain found a missing event"))
            except korvel.EventNotFound as missing:
                if missing.message != "event not found":
                    failures.append((index, missing.message))
    except Exception as error:  # reported below, on the main thread
        failures.append((index, repr(error)))


def test_eight_threads_read_their_own_decisions():
    with korvel.Engine(builtin_rules=False) as engine:
        engine.register_tool("shared", risk=korvel.Risk.LOW)
        for index in range(THREADS):
            engine.register_tool(f"tool_{index}", risk=korvel.Risk.LOW)
            engine.load_policies(_policy(index))
        failures = []
        threads = [threading.Thread(target=_worker, args=(engine, index, failures))
                   for index in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        # Every proposal got its own event: ids are unique and dense.
        assert engine.propose("shared").event_id == THREADS * ROUNDS * 2


def test_close_waits_for_calls_on_other_threads():
    engine = korvel.Engine()
    engine.register_tool("read", risk=korvel.Risk.LOW)
    started, errors = threading.Event(), []

    def keep_calling():
        started.set()
        try:
            while True:
                engine.ingest("x" * 1000)
        except ValueError as error:  # the engine was closed between two calls
            errors.append(str(error))

    thread = threading.Thread(target=keep_calling)
    thread.start()
    started.wait()
    engine.close()
    thread.join()
    assert errors == ["the engine is closed"]
