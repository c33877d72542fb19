#!/usr/bin/env python3
"""Input and output faults that the case files cannot set up, run against the built dorv.

Reads that fail or are interrupted in the middle of an input come from read_fault_shim, preloaded
into dorv (see its first lines for the plan it follows); a non-blocking standard input and a
reader that vanishes while SIGPIPE is ignored are set up here directly.

    io_faults.py --bin-dir build/release --shim build/release/tests/io_faults/libread_fault_shim.so
"""
import argparse
import errno
import os
import subprocess
import sys
import tempfile
import time

EIO = os.strerror(errno.EIO)

# name, arguments, files, standard input, faulty input, its read plan, stdout, stderr, status.
# Every file is small: a plan step of N bytes makes the read that short, so the fault falls
# between lines or inside one as the case needs.
READ_CASES = [
    ("a failed read ends that input only: the lines before it are printed, the next file is searched",
     ["x", "one", "two"], {"one": b"x1\nyy\nx2\n", "two": b"x3\n"}, b"", "one", "6,EIO",
     b"one:x1\ntwo:x3\n", f"dorv: one: {EIO}\n", 2),
    ("the count of an input with a failed read covers the lines before it",
     ["-c", "x", "one", "two"], {"one": b"x1\nyy\nx2\n", "two": b"x3\n"}, b"", "one", "6,EIO",
     b"one:1\ntwo:1\n", f"dorv: one: {EIO}\n", 2),
    # The first read brings no newline, so the refill reads on and meets the error: it must still
    # be reported, though the read after it would succeed.
    ("a failed read behind part of a line is reported, not lost",
     ["-c", "x", "one", "two"], {"one": b"abcx1\nx2\n", "two": b"x3\n"}, b"", "one", "3,EIO",
     b"one:0\ntwo:1\n", f"dorv: one: {EIO}\n", 2),
    ("a failed read on standard input names it",
     ["-c", "x", "-", "two"], {"two": b"x3\n"}, b"x\nx\n", "-", "EIO",
     b"(standard input):0\ntwo:1\n", f"dorv: (standard input): {EIO}\n", 2),
    ("a failed read with context due: the after-context behind it is not printed",
     ["-A", "2", "x", "one"], {"one": b"x1\na\nb\n"}, b"", "one", "3,EIO",
     b"x1\n", f"dorv: one: {EIO}\n", 2),
    # A signal that interrupts a read, and a non-blocking input with nothing yet, are no failures.
    ("interrupted reads are issued again",
     ["-n", "x", "one"], {"one": b"x1\nab\nx2\n"}, b"", "one", "EINTR,3,EINTR,EINTR,2,EINTR",
     b"1:x1\n3:x2\n", "", 0),
    ("a read with nothing available yet is waited for",
     ["-n", "x", "-"], {}, b"x1\nab\nx2\n", "-", "EAGAIN,4,EAGAIN",
     b"1:x1\n3:x2\n", "", 0),
]


def environment(extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for name in ("UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    # The preloaded wrapper comes before the sanitizer runtime in the library list.
    env["ASAN_OPTIONS"] = ":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    env.update(extra)
    return env


class Runner:
    def __init__(self, dorv, shim):
        self.dorv = dorv
        self.shim = shim
        self.failures = 0

    def check(self, name, got, expected):
        if got != expected:
            self.failures += 1
            print(f"FAIL: {name}")
            for what, g, e in zip(("stdout", "stderr", "status"), got, expected):
                if g != e:
                    print(f"  {what}: expected {e!r}\n  {what}:      got {g!r}")

    def read_cases(self):
        for name, args, files, stdin, faulty, plan, out, err, status in READ_CASES:
            with tempfile.TemporaryDirectory() as work:
                for file_name, contents in files.items():
                    with open(os.path.join(work, file_name), "wb") as f:
                        f.write(contents)
                env = environment({"LD_PRELOAD": self.shim, "DORV_FAULT_FILE": faulty,
                                   "DORV_FAULT_READS": plan})
                result = subprocess.run([self.dorv] + args, cwd=work, env=env, input=stdin,
                                        capture_output=True, timeout=60)
                self.check(name, (result.stdout, result.stderr.decode(), result.returncode),
                           (out, err, status))

    def non_blocking_standard_input(self):
        # The data arrives after dorv has started reading; until then each read finds nothing.
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        process = subprocess.Popen([self.dorv, "-c", "x"], stdin=read_end, env=environment({}),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(read_end)
        time.sleep(0.2)
        try:
            os.write(write_end, b"x\nx\nx\n")
        except BrokenPipeError:
            pass  # dorv gave up already; its output tells
        os.close(write_end)
        out, err = process.communicate(timeout=60)
        self.check("a non-blocking standard input is waited for",
                   (out, err.decode(), process.returncode), (b"3\n", "", 0))

    def vanished_reader(self):
        # SIGPIPE stays ignored in dorv, as under many supervisors. Its standard input is held open
        # and unfinished: a run that went on reading after the broken pipe would never end.
        read_end, write_end = os.pipe()
        os.close(read_end)
        process = subprocess.Popen([self.dorv, "x"], stdin=subprocess.PIPE, stdout=write_end,
                                   stderr=subprocess.PIPE, env=environment({}),
                                   restore_signals=False)
        os.close(write_end)
        try:
            process.stdin.write(b"x1\nx2\n" * 1000)
            process.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            status = process.wait(timeout=60)
            err = process.stderr.read().decode()
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            status, err = "still running", ""
        process.stdin.close()
        process.stderr.close()
        self.check("a broken pipe is reported once and ends the run",
                   (b"", err, status), (b"", f"dorv: writing output: {os.strerror(errno.EPIPE)}\n", 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, help="the build directory holding dorv")
    parser.add_argument("--shim", required=True, help="the built read_fault_shim library")
    options = parser.parse_args()
    runner = Runner(os.path.abspath(os.path.join(options.bin_dir, "dorv")),
                    os.path.abspath(options.shim))
    runner.read_cases()
    runner.non_blocking_standard_input()
    runner.vanished_reader()
    if runner.failures:
        print(f"{runner.failures} case(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
