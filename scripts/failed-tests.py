#!/usr/bin/env python3
"""Prints each failed test of a ctest JUnit file with the end of its output, kept short so
that the summary survives in the tail of a long CI log."""
import sys
import xml.etree.ElementTree as ET

FIRST_FAILURE_LINES = 15
TAIL_LINES = 10

def main(path: str) -> None:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"failed tests: cannot read {path}: {e}")
        return
    failed = [case for case in root.iter("testcase") if case.get("status") == "fail"
              or case.find("failure") is not None]
    print(f"== failed tests: {len(failed)}")
    for case in failed:
        print(f"-- {case.get('name')} ({case.get('time', '?')} s)")
        out = case.findtext("system-out") or ""
        lines = [l for l in out.splitlines() if l.strip()]
        # The first assertion's report, then how the test ended.
        first = next((i for i, l in enumerate(lines) if "Failure" in l or "FAILED" in l), len(lines))
        shown = list(range(first, min(first + FIRST_FAILURE_LINES, len(lines))))
        shown += [i for i in range(max(0, len(lines) - TAIL_LINES), len(lines)) if i not in shown]
        for i in shown:
            print("   " + lines[i][:300])

if __name__ == "__main__":
    main(sys.argv[1])
