#!/usr/bin/env python3
"""Prints the ctest numbers of the tests that run any of the given programs,
comma-separated, for `ctest -I 0,0,0,<numbers>`: a build in which only some
test programs were built runs just their tests (the others would fail as not
built).

Usage: scripts/lib/ctest_select.py BUILD_DIR PROGRAM...
"""
import json
import os
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build_dir, programs = sys.argv[1], set(sys.argv[2:])
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    numbers = [str(number) for number, test in enumerate(json.loads(listing)["tests"], start=1)
               if any(os.path.basename(word) in programs and os.path.isfile(word)
                      for word in test.get("command", []))]
    if not numbers:
        print(f"no tests of {' '.join(sorted(programs))} in {build_dir}", file=sys.stderr)
        return 1
    print(",".join(numbers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
