"""The version check, in an embedding host that reports a chosen interpreter version."""
import os

from module import harness

WARNING = "compiletime version 2.7 of module 'tarvex' does not match runtime version %s"

# (version text the host reports, whether it mismatches 2.7)
VERSIONS = [
    ("2.7.18 (default, Sep 19 2023, 07:10:59) \n[GCC 10.2.1 20210110]", False),
    ("2.7", False),
    ("2x7.3", False),  # position 1 is not compared
    ("2-7", False),
    ("2.70", False),
    ("2.6.9", True),
    ("3.7.1", True),
    ("2.8.0", True),
    ("1.7.0", True),
    ("27", True),  # too short: position 2 is the end of the text
    ("2", True),
    ("", True),
]


class VersionCheckTest(harness.ImportCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(harness.version_host_path()):
            self.fail("%s is missing: build first" % harness.version_host_path())

    def test_mismatch_warns_once_and_import_goes_on(self):
        for text, mismatch in VERSIONS:
            with self.subTest(version=text):
                outcome = harness.run_one(host_version=text)
                attempt = outcome.attempt()
                self.assertTrue(attempt["ok"], attempt.get("exception"))
                self.assertEqual(outcome.library_calls(), [("imread", 1), ("imread", 1), ("resize", 2),
                                                           ("resize", 2), ("compare_ssim", 2)])
                self.assertEqual(outcome.stdout.count("\n"), 1)
                expected = []
                if mismatch:
                    # Stack level 1: the warning is the importing statement's.
                    expected = [{"category": "RuntimeWarning", "message": WARNING % text[:3],
                                 "filename": outcome.report["driver"], "lineno": outcome.report["import_line"]}]
                self.assertEqual(attempt["warnings"], expected)

    def test_warning_as_error_fails_the_import(self):
        for text, mismatch in VERSIONS:
            with self.subTest(version=text):
                outcome = harness.run_one(host_version=text, warnings="error")
                attempt = outcome.attempt()
                if not mismatch:
                    self.assertTrue(attempt["ok"], attempt.get("exception"))
                    continue
                self.assertFalse(attempt["ok"])
                self.assertEqual((attempt["exception"]["type"], attempt["exception"]["message"]),
                                 ("RuntimeWarning", WARNING % text[:3]))
                # No entry from the module: it fails before the module object exists.
                self.assertEqual([e for e in attempt["traceback"] if e[0] == "tarvex"], [])
                self.assertEqual(attempt["traceback"][-1],
                                 [outcome.report["driver"], outcome.report["import_line"], "_import_tarvex"])
                self.assertIsNone(attempt["entry"])
                self.assertFalse(attempt["in_sys_modules"])
                self.assertEqual(outcome.calls(), [])
                self.assertEqual(outcome.stdout, "")

    def test_import_after_the_warning_failed_it(self):
        outcome = harness.run([{"warnings": "error"}, {}], host_version="2.6.9")
        failed, succeeded = outcome.attempt(0), outcome.attempt(1)
        self.assertEqual(failed["exception"]["type"], "RuntimeWarning")
        self.assertTrue(succeeded["ok"], succeeded.get("exception"))
        self.assertEqual([w["message"] for w in succeeded["warnings"]], [WARNING % "2.6"])
        self.assertOwnGlobals(outcome, succeeded, harness.ALL_OWN_GLOBALS)
        self.assertEqual(outcome.stdout.count("\n"), 1)
