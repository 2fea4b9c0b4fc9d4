"""tavox: distributed actors for Python over a native core."""

from tavox import _tavox

__all__ = ["_tavox"]
