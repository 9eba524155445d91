"""The fault check itself: a boot whose self-test prints a WARNING on purpose
fails under a test name that expected_faults.py does not list, with the
WARNING line in its report, though the boot's own checks pass; under the
name whose entry lists it the same boot passes.

    fault_check_test.py FAULT_CHECK LISTED_NAME -- BOOT_COMMAND..."""
import re
import subprocess
import sys


def run(fault_check, name, cmd):
    p = subprocess.run([sys.executable, fault_check, name, "--"] + cmd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=600)
    return p.returncode, p.stdout.decode("latin-1")


def main(argv):
    fault_check, listed, sep, cmd = argv[0], argv[1], argv[2], argv[3:]
    assert sep == "--"
    failures = []
    rc, out = run(fault_check, "boot.unlisted.warning", cmd)
    if rc == 0:
        failures.append("an unlisted test passed over a WARNING")
    if not re.search(r"^FAIL: the test's own checks passed; [1-9]\d* kernel fault line", out, re.M):
        failures.append("the boot's own checks did not pass, so the fault check was not what failed it")
    if not re.search(r"^FAIL: kernel fault on a console .* boot\.unlisted\.warning does not provoke", out, re.M):
        failures.append("no fault report names the test")
    if not re.search(r"^  \| .*WARNING: CPU: 0 PID: 0 at ", out, re.M):
        failures.append("the report does not show the WARNING line")
    rc, listed_out = run(fault_check, listed, cmd)
    if rc != 0:
        failures.append("the same boot failed under %s, whose entry lists its warning" % listed)
    for f in failures:
        sys.stdout.write("FAIL: %s\n" % f)
    if failures:
        sys.stdout.write("--- unlisted run:\n%s--- listed run:\n%s" % (out, listed_out))
        return 1
    sys.stdout.write("PASS: the unlisted WARNING failed the test; the listed one did not\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
