#!/usr/bin/env python3
"""The prototype check on a fixture tree: each kind of leftover is listed at
its line and fails the check, the allowed forms pass, and a folder not yet
clean is counted without failing.

  check_prototypes_test.py SCRIPT FIXTURE_DIR
"""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import sys
import tempfile
import unittest

SCRIPT, FIXTURE = sys.argv[1], sys.argv[2]
del sys.argv[1:]


def load():
    loader = importlib.machinery.SourceFileLoader("check_prototypes", SCRIPT)
    spec = importlib.util.spec_from_loader("check_prototypes", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


check = load()
ASM = {"fixture_entry": "kernel/widget.cpp"}


def run(top, **kw):
    kw.setdefault("asm_defined", ASM)
    kw.setdefault("not_yet_clean", ("net",))
    kw.setdefault("shadows_not_yet_clean", ())
    kw.setdefault("kept_clean", {})
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = check.run(top, **kw)
    return rc, out.getvalue().splitlines()


def listed(lines):
    return [l for l in lines if l.split(":", 2)[1:2] and l.split(":", 2)[1].isdigit()]


class CheckPrototypes(unittest.TestCase):
    def test_each_leftover_is_listed_at_its_line_and_fails(self):
        rc, lines = run(FIXTURE)
        self.assertEqual(rc, 1)
        self.assertEqual(listed(lines), [
            "kernel/widget_user.cpp:6: widget_count is declared in include/zavik/widget.h: include it",
            "kernel/widget_user.cpp:7: gadget_reset is defined in another file: declare it in a header",
            "kernel/widget_user.cpp:8: local_sum has no header: make it static or declare it in a header",
        ])
        self.assertIn("not yet clean, not failing: net 1", lines)
        self.assertIn("3 file-scope prototypes to replace by a header", lines)

    def test_the_allowed_forms_and_a_folder_not_yet_clean_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            top = os.path.join(tmp, "tree")
            shutil.copytree(FIXTURE, top)
            os.remove(os.path.join(top, "kernel", "widget_user.cpp"))
            rc, lines = run(top)
            self.assertEqual(listed(lines), [])
            self.assertEqual(rc, 0)
            self.assertIn("not yet clean, not failing: net 1", lines)
            # Once the folder counts, its leftover fails.
            rc, lines = run(top, not_yet_clean=())
            self.assertEqual(rc, 1)
            self.assertEqual(listed(lines),
                             ["net/leftover.cpp:4: widget_count is declared in include/zavik/widget.h: include it"])

    def test_show_all_lists_the_folders_not_yet_clean(self):
        rc, lines = run(FIXTURE, show_all=True)
        self.assertEqual(rc, 1)
        self.assertIn("net/leftover.cpp:4: widget_count is declared in include/zavik/widget.h: include it", lines)

    def test_an_assembly_function_needs_its_exception_and_a_stale_one_fails(self):
        _, lines = run(FIXTURE, asm_defined={})
        self.assertIn("kernel/widget.cpp:6: fixture_entry is defined in another file: declare it in a header",
                      listed(lines))
        _, lines = run(FIXTURE, asm_defined=dict(ASM, fixture_gone="kernel/widget.cpp"))
        self.assertIn("kernel/widget.cpp:0: ASM_DEFINED lists fixture_gone, which this file does not declare "
                      "with assembly linkage or no .S file defines", lines)

    def test_a_file_local_copy_of_a_header_name_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            top = os.path.join(tmp, "tree")
            shutil.copytree(FIXTURE, top)
            os.remove(os.path.join(top, "kernel", "widget_user.cpp"))
            os.makedirs(os.path.join(top, "include", "net"))
            with open(os.path.join(top, "include", "net", "outer.h"), "w") as f:
                f.write('#pragma once\n#include <zavik/widget.h>\nconstexpr int WIDGET_MAX = 4;\n')
            with open(os.path.join(top, "kernel", "copies.cpp"), "w") as f:
                f.write('#include <net/outer.h>\n'
                        'namespace zavik {\n'
                        'namespace {\n'
                        'int widget_double(int kind) { return kind; }\n'  # seen through outer.h
                        'constexpr int WIDGET_MAX_ = 8;\n'
                        'constexpr int OWN_LIMIT_ = 8;\n'  # no header spells OWN_LIMIT
                        'bool WIDGET_MAX_OK(int v) { return v == WIDGET_MAX_; }\n'  # a use, not a definition
                        '}  // namespace\n'
                        'static int widget_count(long kind) { return 0; }\n'  # an overload counts too
                        '}  // namespace zavik\n')
            with open(os.path.join(top, "kernel", "unrelated.cpp"), "w") as f:
                # The same name without the header in sight shadows nothing.
                f.write('namespace zavik {\nnamespace {\nint widget_double(int k) { return k; }\n}\n}\n')
            rc, lines = run(top, shadows_not_yet_clean=())
            self.assertEqual(rc, 1)
            self.assertEqual(listed(lines), [
                "kernel/copies.cpp:4: widget_double shadows the one include/zavik/widget.h declares: use it",
                "kernel/copies.cpp:9: widget_count shadows the one include/zavik/widget.h declares: use it",
                "kernel/copies.cpp:5: WIDGET_MAX_ shadows the header's WIDGET_MAX: use it",
            ])
            # A file still to clean is counted without failing.
            rc, lines = run(top, shadows_not_yet_clean=("kernel/copies.cpp",))
            self.assertEqual(rc, 0)
            self.assertIn("shadows not yet clean, not failing: 3 in 1 files", lines)

    def test_an_old_spelling_back_in_a_folder_kept_clean_fails(self):
        # The fixture's kernel/ calls rcu_read_lock() and mutex_lock( once each.
        rc, lines = run(FIXTURE, kept_clean={"kernel": ("rcu_read_lock()",), "net": ("mutex_lock(",)})
        self.assertEqual(rc, 1)
        back = [l for l in listed(lines) if "is back" in l]
        self.assertEqual(len(back), 1)
        self.assertRegex(back[0], r"^kernel/[\w.]+:\d+: rcu_read_lock\(\) is back: use rcu_read_guard$")
        # The bare call counts; the lock function that wraps only the call does not.
        rc, lines = run(FIXTURE, kept_clean={"kernel": ("mutex_lock(",)})
        self.assertEqual(rc, 1)
        self.assertEqual([l for l in listed(lines) if "is back" in l],
                         ["kernel/gadget.cpp:11: mutex_lock( is back: use mutex_guard"])
        rc, lines = run(FIXTURE, kept_clean={"*": ("static_cast<int>(PTR_ERR(",)})
        self.assertEqual([l for l in listed(lines) if "is back" in l], [])

    def test_the_spelling_report_counts_calls_and_guards_per_folder(self):
        _, lines = run(FIXTURE)
        row = next(l for l in lines if l.startswith("kernel "))
        self.assertEqual(row.split(),
                         ["kernel", "1", "/", "1", "0", "/", "0", "0", "/", "0", "1", "/", "1", "1", "/", "1"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
