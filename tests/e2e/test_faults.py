#!/usr/bin/python3
"""Every fault scenario of the soak run (bench/soak/faults.py) that exists for this build, each
while the stand-in game saves and tabs poll under the oracle: the snapshot folder deleted and
made again, a file unreadable (and, on Windows, locked without share-read), a file replaced by a
folder or a link to itself, no descriptors left (natively), the clock set back an hour and
forward again, the helper paused for 30 s, and the game's process appearing and disappearing
every second.

Usage: test_faults.py --kind native|windows --binary PATH --build-dir DIR
"""

import os
import sys

SOAK = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "bench", "soak", "soak.py")
os.execv(sys.executable, [sys.executable, SOAK] + sys.argv[1:] + ["--minutes", "0", "--faults", "all"])
