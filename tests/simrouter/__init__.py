"""Simulated message router for the library's end-to-end tests.

Run as ``python3 -m simrouter`` from the ``tests`` directory; see README.md.
"""
