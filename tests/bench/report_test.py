#!/usr/bin/python3
"""bench/report.py's verdict: every goal cell and line is counted under its heading, a missed one
is named, fault columns are added up, missing figures are said, and FINDINGS is linked from where
the report lies."""
import os
import sys
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import report  # noqa: E402

SECTION = """## 1. Relay round trip

| size | clients | relayed / minimal p50 | goal | relayed / minimal msg/s | goal | lost |
|---|---|---|---|---|---|---|
| 64 B | 1 | 0.92 | ≤ 1.3: met | 1.05 | (none) | 0 |
| 64 KiB | 64 | 1.60 | ≤ 1.5: MISSED | 0.96 | ≥ 0.7: met | 2 |

### Front ends 1 to 1024 (64 B, 1 s each)

| front ends | path | failed calls | refused connections |
|---|---|---|---|
| 256 | agent | 3 | 0 |

Agent msg/s at 256 front ends against 64: 453849 vs 503083, goal ≥: MISSED (fewer too).

### Idle cost and footprint

| | figure | goal |
|---|---|---|
| agent CPU over 60 s | 0 ms | < 5 ms: met |

(no figures: counts.md was not written)
"""


class Verdict(unittest.TestCase):
    def run_of(self, out, command="scripts/bench"):
        return report.Run(types.SimpleNamespace(command=command, out=out, work=""))

    def test_goals_are_read_under_their_headings(self):
        goals, faults, missing = report.read_goals(SECTION)
        self.assertEqual(goals, [
            ("1. Relay round trip", "64 B, 1 clients: relayed / minimal p50 ≤ 1.3: met", True),
            ("1. Relay round trip", "64 KiB, 64 clients: relayed / minimal p50 ≤ 1.5: MISSED", False),
            ("1. Relay round trip", "64 KiB, 64 clients: relayed / minimal msg/s ≥ 0.7: met", True),
            ("Front ends 1 to 1024",
             "Agent msg/s at 256 front ends against 64: 453849 vs 503083, goal ≥: MISSED (fewer too).",
             False),
            ("Idle cost and footprint", "agent CPU over 60 s: < 5 ms: met", True),
        ])
        self.assertEqual(faults, {"lost": [("1. Relay round trip", 0), ("1. Relay round trip", 2)],
                                  "failed calls": [("Front ends 1 to 1024", 3)],
                                  "refused connections": [("Front ends 1 to 1024", 0)]})
        self.assertEqual(missing, ["counts.md was not written"])

    def test_the_verdict_names_what_was_missed_and_links_findings(self):
        text = report.verdict(self.run_of("/x/bench/RESULTS.md"), [SECTION])
        self.assertTrue(text.startswith("## Verdict\n\n**3 of 5 goals met; missed:**\n\n"), text)
        self.assertIn("- 1. Relay round trip: 64 KiB, 64 clients: relayed / minimal p50 ≤ 1.5: MISSED\n",
                      text)
        self.assertIn("Goals met per part: 1. Relay round trip 2/3; Front ends 1 to 1024 0/1; "
                      "Idle cost and footprint 1/1.", text)
        self.assertIn("Faults counted: replies lost 2 (1. Relay round trip), calls failed 3 "
                      "(Front ends 1 to 1024), connections refused 0.", text)
        self.assertIn("**No figures** for: counts.md was not written.", text)
        findings = os.path.relpath(os.path.join(os.path.dirname(report.__file__), "FINDINGS.md"),
                                   "/x/bench")
        self.assertIn(f"[bench/FINDINGS.md]({findings})", text)
        self.assertNotIn("quick run", text)

    def test_a_quick_run_says_so_and_all_met_is_short(self):
        met = "## A\n\n| x | goal |\n|---|---|\n| a | ≤ 1: met |\n"
        text = report.verdict(self.run_of("/x/RESULTS.md", "scripts/bench --quick"), [met])
        self.assertIn("A quick run (short rounds, a 5-second idle span): a look, not a record.", text)
        self.assertIn("**All 1 goals met.**", text)
        self.assertEqual(report.verdict(self.run_of("/x/RESULTS.md"), ["## B\n\ntext\n"]).count(
            "**No goal was measured.**"), 1)


if __name__ == "__main__":
    unittest.main()
