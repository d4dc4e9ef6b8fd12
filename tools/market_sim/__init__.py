"""Simulated A-share market serving the five quote endpoints on loopback.

Run it from the repository root with `python3 -m tools.market_sim --help`; tests import its
modules as `tools.market_sim.market`, `tools.market_sim.answers` and `tools.market_sim.server`.
"""
