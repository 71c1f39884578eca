"""What a test does when MPI cannot run here: outside CI it skips, under CI
(the CI environment variable set to true) it fails, so that a broken MPI
install cannot pass as a green run of skipped tests."""

import os

import pytest


def under_ci():
    return os.environ.get("CI", "").strip().lower() in ("true", "1", "yes")


def mpi_unavailable(reason):
    """Skips the test with `reason`, or fails it under CI."""
    if under_ci():
        pytest.fail(f"MPI is required under CI: {reason}", pytrace=False)
    pytest.skip(reason)
