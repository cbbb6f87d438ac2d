"""Finding and loading libkorvel, and the C prototypes of its functions.

The library is looked for in this order: the file named by the environment variable
KORVEL_LIBRARY; the copy bundled inside this package (wheels built by scripts/wheel carry one);
the installed library, found by ctypes.util.find_library("korvel") and then by its SONAME.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path
from typing import List, Tuple

ENV_VARIABLE = "KORVEL_LIBRARY"
SONAME = "libkorvel.so.0"
BUNDLED = Path(__file__).resolve().parent / "_bundled" / SONAME

# korvel_version() is major * 10000 + minor * 100 + patch. This package speaks to libraries of
# one major version from the first minor version whose functions it binds; later minor versions
# keep those functions' binary interface.
SUPPORTED_MAJOR = 0
MINIMUM_VERSION = 100  # 0.1.0

# Status codes.
OK = 0
ERROR = -1
DENIED = -2
ESCALATED = -3
NOT_FOUND = -5

MAX_BYTES = 1048576
MAX_INPUT_SOURCES = 1024
MAX_EXPORT_BYTES = 1073741824

_u64 = ctypes.c_uint64
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_ptr = ctypes.c_void_p  # engine handles and handed-out buffers stay raw addresses
_text = ctypes.c_char_p  # byte arguments: Python bytes are passed without a copy
_u64p = ctypes.POINTER(_u64)
_i32p = ctypes.POINTER(_i32)
_ptrp = ctypes.POINTER(_ptr)

# name: (result type, argument types). Functions that a library may lack are in OPTIONAL.
PROTOTYPES = {
    "korvel_version": (_i32, []),
    "korvel_engine_new_with_options": (_i32, [_text, _u64, _ptrp]),
    "korvel_engine_free": (None, [_ptr]),
    "korvel_last_error": (_i32, [_ptrp, _u64p]),
    "korvel_free_string": (None, [_ptr, _u64]),
    "korvel_ingest": (_i32, [_ptr, _text, _u64, _u32, _text, _u64, _u64p]),
    "korvel_set_label": (_i32, [_ptr, _u64, _text, _u64]),
    "korvel_is_traced": (_i32, [_ptr, _u64, _text, _u64, _i32p]),
    "korvel_register_tool": (_i32, [_ptr, _text, _u64, _text, _u64]),
    "korvel_load_policies_yaml": (_i32, [_ptr, _text, _u64]),
    "korvel_propose": (_i32, [_ptr, _text, _u64, _text, _u64, _text, _u64, _u64p, _u64, _u64p]),
    "korvel_record_result": (_i32, [_ptr, _u64, _text, _u64, _i32, _u64p]),
    "korvel_explain": (_i32, [_ptr, _u64, _ptrp, _u64p]),
    "korvel_export_events": (_i32, [_ptr, _u64, _u64, _ptrp, _u64p]),
    "korvel_verify_export": (_i32, [_text, _u64, _ptrp, _u64p]),
    "korvel_check_policies_yaml": (_i32, [_text, _u64, _ptrp, _u64p]),
}
# Added in a later 0.1 build than the first: a library without them still loads, and only the
# methods that need them fail.
OPTIONAL: Tuple[str, ...] = ("korvel_export_events", "korvel_verify_export", "korvel_check_policies_yaml")


def _candidates() -> List[str]:
    override = os.environ.get(ENV_VARIABLE)
    if override:
        # An explicit choice is the only one tried: falling back silently would hide a typo.
        return [override]
    found = [str(BUNDLED)] if BUNDLED.exists() else []
    installed = ctypes.util.find_library("korvel")
    if installed:
        found.append(installed)
    found.append(SONAME)
    return found


def _bind(library: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in PROTOTYPES.items():
        if name in OPTIONAL and not hasattr(library, name):
            continue
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes


def version_text(number: int) -> str:
    return f"{number // 10000}.{number // 100 % 100}.{number % 100}"


def _check_version(library: ctypes.CDLL, path: str) -> int:
    number = int(library.korvel_version())
    if number // 10000 != SUPPORTED_MAJOR or number < MINIMUM_VERSION:
        raise ImportError(
            f"korvel: {path} is Korvel {version_text(number)}; this package needs "
            f"{version_text(MINIMUM_VERSION)} or a later {SUPPORTED_MAJOR}.x"
        )
    return number


def load() -> Tuple[ctypes.CDLL, str, int]:
    """The loaded library, the name it was loaded by and its version number."""
    tried = []
    for candidate in _candidates():
        try:
            library = ctypes.CDLL(candidate)
            _bind(library)
        except (OSError, AttributeError) as error:
            tried.append(f"{candidate} ({error})")
            continue
        return library, candidate, _check_version(library, candidate)
    hint = f"set {ENV_VARIABLE} to the path of libkorvel.so, or install the library"
    raise ImportError("korvel: cannot load libkorvel; tried " + "; ".join(tried) + f". {hint}")
