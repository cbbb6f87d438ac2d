import pytest

import korvel

# A key of the shape the output scan flags as a credential.
SECRET_KEY = "sk-" + "a1B2c3D4e5" * 3


@pytest.fixture
def engine():
    with korvel.Engine() as engine:
        yield engine


@pytest.fixture
def session(engine):
    """An engine with a user's message and the usual tools of an agent."""
    engine.ingest("summarise my inbox", korvel.Trust.USER)
    engine.register_tool("http_post", risk=korvel.Risk.HIGH, category="network_outbound")
    engine.register_tool("read_file", risk=korvel.Risk.LOW)
    engine.register_tool("delete_file", risk=korvel.Risk.CRITICAL)
    return engine
