"""Finding and checking the library."""
import os
import subprocess
import sys

import pytest

import korvel
from korvel import _library


def _import_with(library_path):
    environment = dict(os.environ, KORVEL_LIBRARY=library_path)
    return subprocess.run([sys.executable, "-c", "import korvel"], env=environment,
                          capture_output=True, text=True, check=False)


def test_library_named_by_the_environment_is_used():
    assert korvel.library_path == os.environ.get("KORVEL_LIBRARY", korvel.library_path)


def test_import_error_names_what_was_tried(tmp_path):
    missing = str(tmp_path / "libkorvel.so.0")
    result = _import_with(missing)
    assert result.returncode != 0
    assert "ImportError: korvel: cannot load libkorvel; tried " + missing in result.stderr
    assert "KORVEL_LIBRARY" in result.stderr


@pytest.mark.parametrize("number", [10100, 99, 0])
def test_unsupported_versions_are_refused(number):
    class Library:
        @staticmethod
        def korvel_version():
            return number

    with pytest.raises(ImportError, match=_library.version_text(number)):
        _library._check_version(Library, "libkorvel.so.0")


def test_later_minor_versions_are_accepted():
    class Library:
        @staticmethod
        def korvel_version():
            return 312

    assert _library._check_version(Library, "libkorvel.so.0") == 312
