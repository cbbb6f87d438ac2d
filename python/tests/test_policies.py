"""Loading policy documents and their errors."""
import pytest

import korvel

GOOD = b"policies:\n  - name: host.no-shell\n    when:\n      tool: shell\n    action: deny\n"
BAD_ACTION = "policies:\n  - name: host.x\n    when:\n      tool: shell\n    action: allw\n"


def test_load_text_bytes_and_paths(engine, tmp_path):
    engine.register_tool("shell", risk=korvel.Risk.LOW)
    engine.load_policies(GOOD)
    engine.load_policies("policies: []")  # a one-line text, not a file name
    policy = tmp_path / "rules.yaml"
    policy.write_bytes(GOOD.replace(b"host.no-shell", b"host.from-file"))
    engine.load_policies(policy)
    engine.load_policies(str(policy))
    assert engine.propose("shell").rule_id == "host.no-shell"


def test_policy_error_fields(engine):
    with pytest.raises(korvel.PolicyError) as raised:
        engine.load_policies(BAD_ACTION)
    error = raised.value
    assert error.message.startswith("policies[0].action: unknown variant `allw`")
    assert (error.path, error.line, error.column) == (None, 5, 13)
    assert error.error_text.startswith('Parse(Error("policies[0].action: unknown variant')
    assert str(error) == "5:13: " + error.message
    assert isinstance(error, korvel.KorvelError)


def test_policy_error_names_the_file(engine, tmp_path):
    policy = tmp_path / "policy.yaml"
    policy.write_text(BAD_ACTION)
    with pytest.raises(korvel.PolicyError) as raised:
        engine.load_policies(policy)
    assert raised.value.path == str(policy)
    assert str(raised.value).startswith(f"{policy}:5:13: policies[0].action: unknown variant")


def test_failed_document_adds_no_rule(engine):
    engine.register_tool("shell", risk=korvel.Risk.LOW)
    engine.ingest("hi")
    with pytest.raises(korvel.PolicyError):
        engine.load_policies(GOOD.decode() + "  - name: broken\n")
    assert engine.propose("shell").allowed


@pytest.mark.parametrize("text", ["", "policies: [\n", "\xff: x\n", "a: 1\n---\nb: 2\n"])
def test_malformed_documents(engine, text):
    with pytest.raises(korvel.PolicyError) as raised:
        engine.load_policies(text.encode("latin-1") if "\xff" in text else text)
    assert raised.value.message


def test_missing_file_and_wrong_type(engine, tmp_path):
    with pytest.raises(FileNotFoundError):
        engine.load_policies(str(tmp_path / "absent.yaml"))
    with pytest.raises(TypeError):
        engine.load_policies(42)
    with pytest.raises(ValueError, match="1048576"):
        engine.load_policies(b"#" * (korvel.MAX_BYTES + 1))


CHECKED = """policies:
  - name: host.pay
    when:
      tools: [send_payment]
      risk: hihg
    action: deny
"""


def test_check_policies_reports_warnings_with_positions(tmp_path):
    report = korvel.check_policies(CHECKED)
    assert report.error is None and report.rules == 1 and not report
    found = {(w.code, w.line, w.column) for w in report.warnings}
    assert ("unknown-key", 4, 7) in found
    assert ("unknown-risk", 5, 13) in found
    unknown = next(w for w in report.warnings if w.code == "unknown-key")
    assert "did you mean `tool`?" in unknown.message
    assert unknown.path == "policies[0].when.tools"
    policy = tmp_path / "policy.yaml"
    policy.write_text(CHECKED)
    assert korvel.check_policies(policy) == report


def test_check_policies_gives_the_load_error_without_raising(engine):
    report = engine.check_policies(BAD_ACTION)
    assert report.rules == 0 and report.warnings == ()
    assert (report.error.line, report.error.column) == (5, 13)
    assert report.error.path == "policies[0].action"
    assert report.error.message.startswith("unknown variant `allw`")
    with pytest.raises(korvel.PolicyError) as raised:
        engine.load_policies(BAD_ACTION)
    assert report.error.text == raised.value.error_text


def test_check_policies_of_a_clean_document_is_true():
    report = korvel.check_policies(GOOD)
    assert report and report.rules == 1


@pytest.mark.parametrize("bad", [3, None, ["policies: []"]])
def test_check_policies_rejects_what_is_not_a_document(bad):
    with pytest.raises(TypeError):
        korvel.check_policies(bad)
