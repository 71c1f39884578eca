"""Checks of the errors the dictionary readers raise: the class, today's message
and, appended to it, where the offending value was."""

import contextlib
import re

import pytest


@contextlib.contextmanager
def raises_at(error, pattern, path):
    """Expects `error` whose message is today's text (matching `pattern`, which
    may be anchored) followed by " (at <path>)"; a KeyError's message is its
    first argument. A `path` of None stands for an error that is not about a
    dictionary value (argument loading, the core's own checks)."""
    if path is None:
        with pytest.raises(error, match=pattern) as info:
            yield info
        return
    with pytest.raises(error) as info:
        yield info
    message = str(info.value.args[0])
    suffix = f" (at {path})"
    assert message.endswith(suffix), message
    assert re.search(pattern, message[: -len(suffix)]), message
