#!/usr/bin/python3
"""A two-minute soak run of the helper (bench/soak/soak.py): the stand-in game saves, tabs poll
and fetch, hostile clients come in bursts and the game's process starts and stops, while the
oracle checks every reply. Fails on any violation; prints the run's figures.

Usage: test_soak.py --kind native|windows --binary PATH --build-dir DIR
"""

import os
import sys

SOAK = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "bench", "soak", "soak.py")
os.execv(sys.executable, [sys.executable, SOAK] + sys.argv[1:] + ["--minutes", "2", "--faults", "none"])
