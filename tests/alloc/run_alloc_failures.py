#!/usr/bin/env python3
"""Allocation-failure test: runs a few representative dorv commands with the preloaded shim
making the k-th allocation fail, for every k up to the number of allocations the command makes
(then at a stride past --every), once with only that allocation failing and once with every
allocation from it on failing. Each run must either end with status 2, one memory diagnostic on
standard error and standard output a prefix of the normal output, or give exactly the normal
output and status; a signal, a sanitizer report, a hang or any other output fails the test."""

import argparse
import os
import subprocess
import sys
import tempfile

# The diagnostics of exhausted memory, by module; a file that cannot be opened for lack of
# memory (the runtime's FILE record) is reported with the system's text for ENOMEM.
MEMORY_MESSAGES = ("memory exhausted", "Memory exhausted", "out of memory")
NO_MEMORY_TEXT = os.strerror(12)

WORDS = ["foo", "bar", "baz", "abxab", "quux", "Foo", "x_y", "lorem", "ipsum", "b-z"]


def make_files(directory):
    lines = []
    for i in range(400):
        lines.append(" ".join(WORDS[(i * 7 + j) % len(WORDS)] for j in range(i % 6 + 1)))
    text = "\n".join(lines) + "\n"
    # One line longer than the input buffer's first size, so that the buffer has to grow.
    long_line = ("abc " * 12000) + "foo\n"
    files = {
        "words.txt": text,
        "long.txt": text[:2000] + long_line + text[2000:4000],
        "regex.pats": "fo\\+\nb[a-z]z\n\\(ab\\)x\\1\n",
        "fixed.pats": "foo\nquux\nx_y\nlorem\n\n"[:-1],
    }
    for name, content in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(content)


# Each command: its arguments after the program name.
COMMANDS = [
    ["-F", "-e", "foo", "-e", "quux", "words.txt"],
    ["-F", "-i", "-w", "-c", "-e", "FOO", "-e", "x_y", "words.txt", "long.txt"],
    ["-n", "-1", "b[a-z]z", "words.txt"],
    ["-E", "-b", "-A", "2", "-B", "1", "(lorem|ipsum) [^ ]+$", "long.txt"],
    ["-w", "\\(ab\\)x\\1", "words.txt"],
    ["-x", "-i", "-E", "(foo|bar) \\1", "words.txt"],
    ["-f", "regex.pats", "-v", "-n", "words.txt"],
    ["-F", "-f", "fixed.pats", "-l", "words.txt", "long.txt"],
]


def run(args, env, timeout):
    try:
        p = subprocess.run(args, env=env, cwd=env["DORV_WORKDIR"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return p


def is_memory_report(stderr, program):
    lines = stderr.decode("latin-1").splitlines(keepends=True)
    if len(lines) != 1 or not lines[0].endswith("\n"):
        return False
    line = lines[0][:-1]
    prefix = program + ": "
    if not line.startswith(prefix):
        return False
    rest = line[len(prefix):]
    return rest in MEMORY_MESSAGES or rest.endswith(": " + NO_MEMORY_TEXT)


def check_command(options, workdir, arguments):
    """Returns the problems found for one command."""
    base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
                "DORV_WORKDIR": workdir, "LD_PRELOAD": options.shim}
    count_file = os.path.join(workdir, "allocation-count")
    env = dict(base_env, DORV_ALLOCATION_COUNT_FILE=count_file)
    args = [options.dorv] + arguments
    normal = run(args, env, options.timeout)
    if normal is None or normal.returncode not in (0, 1):
        return ["%s: the normal run failed (%s)" % (" ".join(arguments),
                                                    "hang" if normal is None else normal.returncode)]
    with open(count_file) as f:
        total = int(f.read())
    if total == 0:
        return ["%s: no allocation was counted: the shim is not interposed" % " ".join(arguments)]
    ks = list(range(1, min(total, options.every) + 1))
    ks += list(range(options.every + options.stride, total + 1, options.stride))
    problems = []
    reports = 0
    for sticky in (False, True):
        for k in ks:
            env = dict(base_env, DORV_FAIL_ALLOCATION=str(k))
            if sticky:
                env["DORV_FAIL_ALLOCATION_STICKY"] = "1"
            p = run(args, env, options.timeout)
            what = "%s, allocation %d of %d failing%s" % (
                " ".join(arguments), k, total, " and all after it" if sticky else "")
            if p is None:
                problems.append(what + ": no end within %g s" % options.timeout)
            elif p.returncode < 0:
                problems.append(what + ": killed by signal %d" % -p.returncode)
            elif (p.returncode == 2 and is_memory_report(p.stderr, "dorv")
                  and normal.stdout.startswith(p.stdout)):
                reports += 1
                continue
            elif (p.returncode, p.stdout, p.stderr) != (normal.returncode, normal.stdout,
                                                       normal.stderr):
                problems.append("%s: status %d, stderr %r, stdout %s" % (
                    what, p.returncode, p.stderr[:200],
                    "a prefix of the normal one" if normal.stdout.startswith(p.stdout)
                    else "differing from the normal one"))
            if len(problems) >= 10:
                return problems
    print("%s: %d allocations, %d runs each way, %d ended with a memory diagnostic" % (
        " ".join(arguments), total, len(ks), reports))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dorv", required=True, help="the dorv executable (optimised build)")
    parser.add_argument("--shim", required=True, help="the allocation-failure shim to preload")
    parser.add_argument("--every", type=int, default=2000,
                        help="test every k up to this, then at the stride (default 2000)")
    parser.add_argument("--stride", type=int, default=37)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds per run")
    options = parser.parse_args()
    options.dorv = os.path.abspath(options.dorv)
    options.shim = os.path.abspath(options.shim)
    problems = []
    with tempfile.TemporaryDirectory() as workdir:
        make_files(workdir)
        for arguments in COMMANDS:
            problems += check_command(options, workdir, arguments)
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
