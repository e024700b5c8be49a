# SPDX-License-Identifier: MIT
# The package under test: from PYTHONPATH (ctest sets it to the build's
# deriv/python), or installed.
import os
import subprocess

import pytest


@pytest.fixture(scope="session")
def reference():
    """The C++ face's results on the shared cases (reference_cases.cpp), by case and field."""
    exe = os.environ.get("KVT_DERIV_REFERENCE")
    if not exe:
        pytest.skip("KVT_DERIV_REFERENCE (the kvt_deriv_python_reference program) not set")
    # A sanitizer runtime preloaded into Python is not for the program, which links its own.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    table = {}
    for line in subprocess.run([exe], check=True, capture_output=True, text=True, env=env).stdout.splitlines():
        case, field, rest = (line.split(" ", 2) + [""])[:3]
        table.setdefault(case, {})[field] = rest
    return table
