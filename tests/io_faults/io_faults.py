#!/usr/bin/env python3
"""Input and output faults that the case files cannot set up, run against the built dorv.

Reads and writes that fail, fall short or are interrupted in the middle come from io_fault_shim,
preloaded into dorv (see its first lines for the plans it follows); a non-blocking standard input,
a non-blocking standard output or error whose reader lags, an output appended to its own input, a
closed standard input and a reader that vanishes while SIGPIPE is ignored are set up here
directly.

    io_faults.py --bin-dir build/release --shim build/release/tests/io_faults/libio_fault_shim.so
"""
import argparse
import errno
import itertools
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import tty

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
    ("interrupted and short reads of a pattern file are issued again",
     ["-c", "-f", "pats", "one"], {"pats": b"x1\nab\n", "one": b"x1\nab\nx2\n"}, b"", "pats",
     "EINTR,1,EAGAIN,2,EINTR", b"2\n", "", 0),
    # A pattern file read only in part would search with the wrong patterns.
    ("a failed read of a pattern file ends the run",
     ["-c", "-f", "pats", "one"], {"pats": b"x1\nab\n", "one": b"x1\n"}, b"", "pats",
     "2,EIO", b"", f"dorv: pats: {EIO}\n", 2),
    ("a read with nothing available yet is waited for",
     ["-n", "x", "-"], {}, b"x1\nab\nx2\n", "-", "EAGAIN,4,EAGAIN",
     b"1:x1\n3:x2\n", "", 0),
]


# name, arguments, files, write plan for standard output, stdout, stderr, status.
WRITE_CASES = [
    # The stream's first flush goes out in pieces; none of these steps is a failure.
    ("short, interrupted and refused writes lose nothing",
     ["-n", "x", "one"], {"one": b"x1\nab\nx2\n" + b"x3 long line\n" * 2000},
     "2,EINTR,1,EAGAIN,EAGAIN,EINTR,3", b"1:x1\n3:x2\n" + b"".join(
         b"%d:x3 long line\n" % n for n in range(4, 2004)), "", 0),
    # The failed line is lost; the stream stays failed, so the next line is reported as well.
    ("a write error is reported with its reason and the run goes on",
     ["x", "one"], {"one": b"x1\nx2\n"}, "EIO", b"x2\n",
     f"dorv: writing output: {EIO}\ndorv: writing output: {EIO}\n", 2),
    ("a write error part way through a line is reported",
     ["x", "one"], {"one": b"x1\n"}, "1,ENOSPC", b"x",
     f"dorv: writing output: {os.strerror(errno.ENOSPC)}\n", 2),
]


# A device that fills up: standard output takes the first N bytes of the output, each printed
# line that did not get out whole is reported, and the run goes on. Printed lines are batched, so
# the failure falls in the middle of a batch; the reports must be those of writing each line on
# its own. name, arguments, files.
FILLING_CASES = [
    ("plain lines", ["x", "one"], {"one": b"".join(b"x%d %s\n" % (n, b"y" * (n % 50))
                                                   for n in range(3000))}),
    ("prefixes, two inputs", ["-n", "-b", "x", "one", "two"],
     {"one": b"x1\nab\nx2\n" * 900, "two": b"x3 and more\n" * 900}),
    ("context groups with separators", ["-A", "1", "-B", "2", "x", "one"],
     {"one": b"".join(b"line %d%s\n" % (n, b" x" if n % 9 == 0 else b"") for n in range(4000))}),
    ("inverted selection, a last line without a newline", ["-v", "x", "one"],
     {"one": b"a\nbb\nx\n" * 2000 + b"tail"}),
    ("inverted selection of long stretches", ["-v", "x", "one"],
     {"one": b"".join(b"line %d%s\n" % (n, b" x" if n % 40 == 0 else b"") for n in range(4000))}),
    ("lines longer than the buffer", ["x", "one"],
     {"one": (b"x" * 12000 + b"\n" + b"short x\n" * 100) * 3}),
]

# Where the device fills: nothing at all, inside the first line, inside the second and later
# buffers of 5120 bytes; and, for each case, at the end of a line past the first buffer and one
# byte before it.
SPACE_LIMITS = [0, 1, 3, 5119, 5120, 5121, 7777, 12001, 30000]


def printed_line_ends(out, separated):
    """The end of each printed line in out, a separator line counting with the line after it."""
    ends = []
    position = 0
    for line in out.splitlines(keepends=True):
        position += len(line)
        if not (separated and line == b"--\n"):
            ends.append(position)
    return ends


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


def shown(value, most=400):
    text = repr(value)
    return text if len(text) <= most else f"{text[:most]}... ({len(value)} in all)"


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
                    print(f"  {what}: expected {shown(e)}\n  {what}:      got {shown(g)}")

    def shim_case(self, name, args, files, stdin, plans, expected):
        with tempfile.TemporaryDirectory() as work:
            for file_name, contents in files.items():
                with open(os.path.join(work, file_name), "wb") as f:
                    f.write(contents)
            env = environment(dict(plans, LD_PRELOAD=self.shim))
            result = subprocess.run([self.dorv] + args, cwd=work, env=env, input=stdin,
                                    capture_output=True, timeout=60)
            self.check(name, (result.stdout, result.stderr.decode(), result.returncode), expected)

    def read_cases(self):
        for name, args, files, stdin, faulty, plan, out, err, status in READ_CASES:
            self.shim_case(name, args, files, stdin,
                           {"DORV_FAULT_FILE": faulty, "DORV_FAULT_READS": plan}, (out, err, status))

    def filling_device(self):
        for name, args, files in FILLING_CASES:
            with tempfile.TemporaryDirectory() as work:
                for file_name, contents in files.items():
                    with open(os.path.join(work, file_name), "wb") as f:
                        f.write(contents)
                full = subprocess.run([self.dorv] + args, cwd=work, env=environment({}),
                                      capture_output=True, timeout=60).stdout
                ends = printed_line_ends(full, "-A" in args)
                later_end = next(end for end in ends if end > 6000)
                for limit in SPACE_LIMITS + [later_end - 1, later_end]:
                    lost = sum(1 for end in ends if end > limit)
                    reports = "dorv: writing output: No space left on device\n" * lost
                    env = environment({"LD_PRELOAD": self.shim, "DORV_FAULT_SPACE": str(limit)})
                    result = subprocess.run([self.dorv] + args, cwd=work, env=env,
                                            capture_output=True, timeout=60)
                    self.check(f"a device full after {limit} bytes: {name}",
                               (result.stdout, result.stderr.decode(), result.returncode),
                               (full[:limit], reports, 2 if lost else 0))
                    # Both streams in one file: each report follows the bytes of its line.
                    with tempfile.TemporaryFile() as both:
                        status = subprocess.run([self.dorv] + args, cwd=work, env=env,
                                                stdout=both, stderr=both, timeout=60).returncode
                        both.seek(0)
                        self.check(f"a device full after {limit} bytes, one file: {name}",
                                   (both.read(), "", status),
                                   (full[:limit] + reports.encode(), "", 2 if lost else 0))

    def messages_between_lines(self):
        # Standard output and standard error in one file: a message comes after the lines printed
        # before it, however many of them wait in the buffer. The input before the missing one
        # is a single line without a newline, so its end is known without a further read.
        one = b"x1 " + b"a" * 40 + b"\n"
        with tempfile.TemporaryDirectory() as work:
            for name, contents in (("one", one * 300), ("two", b"x2\n" * 200), ("last", b"x3")):
                with open(os.path.join(work, name), "wb") as f:
                    f.write(contents)
            with tempfile.TemporaryFile() as both:
                status = subprocess.run([self.dorv, "x", "one", "last", "missing", "two", "/",
                                         "one"],
                                        cwd=work, env=environment({}), stdout=both, stderr=both,
                                        timeout=60).returncode
                both.seek(0)
                got = both.read()
        expected = (b"one:" + one) * 300 + b"last:x3" + \
            f"dorv: missing: {os.strerror(errno.ENOENT)}\n".encode() + b"two:x2\n" * 200 + \
            f"dorv: /: {os.strerror(errno.EISDIR)}\n".encode() + (b"one:" + one) * 300
        self.check("messages keep their place among the printed lines", (got, "", status),
                   (expected, "", 2))

    def lines_before_waiting(self):
        # An input that arrives line by line, as from tail -f: each selected line is out before the
        # search waits for the next one.
        process = subprocess.Popen([self.dorv, "-n", "x"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment({}))
        got = []
        for n in range(5):
            process.stdin.write(b"skip\nx%d\n" % n)
            process.stdin.flush()
            ready, _, _ = select.select([process.stdout], [], [], 10)
            got.append(os.read(process.stdout.fileno(), 4096) if ready else b"(nothing)")
        process.stdin.close()
        rest = process.stdout.read()
        err = process.stderr.read()
        process.wait(timeout=60)
        process.stdout.close()
        process.stderr.close()
        self.check("each selected line is out before the input is waited for",
                   (got + [rest], err.decode(), process.returncode),
                   ([b"%d:x%d\n" % (2 * n + 2, n) for n in range(5)] + [b""], "", 0))

    def terminal_gets_each_line(self):
        # On a terminal every line goes out in its own write, so a plan that fails the second
        # write loses the second line only; every line from it on is reported.
        lines = b"".join(b"x%d\n" % n for n in range(6))
        leader, follower = pty.openpty()
        tty.setraw(follower)
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "one"), "wb") as f:
                f.write(lines)
            env = environment({"LD_PRELOAD": self.shim, "DORV_FAULT_WRITES": "100,EIO"})
            result = subprocess.run([self.dorv, "x", "one"], cwd=work, env=env, stdout=follower,
                                    stderr=subprocess.PIPE, timeout=60)
        os.close(follower)
        got = bytearray()
        while select.select([leader], [], [], 1)[0]:
            try:
                piece = os.read(leader, 4096)
            except OSError:
                break
            if not piece:
                break
            got += piece
        os.close(leader)
        self.check("a terminal gets each line in its own write",
                   (bytes(got), result.stderr.decode(), result.returncode),
                   (lines.replace(b"x1\n", b""), f"dorv: writing output: {EIO}\n" * 5, 2))

    def write_cases(self):
        for name, args, files, plan, out, err, status in WRITE_CASES:
            self.shim_case(name, args, files, b"", {"DORV_FAULT_WRITES": plan}, (out, err, status))

    @staticmethod
    def read_slowly(descriptor):
        # Sleeps first, so the pipe fills, and then reads in bursts with pauses between them.
        got = bytearray()
        with os.fdopen(descriptor, "rb", buffering=0) as reader:
            for burst in itertools.count():
                time.sleep(0.3 if burst == 0 else 0.01)
                piece = reader.read(256 * 1024)
                if not piece:
                    return bytes(got)
                got += piece

    def non_blocking_standard_output(self):
        # Each time the pipe is full, a write on the non-blocking descriptor fails with EAGAIN.
        contents = b"".join(b"x%06d and some text to fill the pipe\n" % n for n in range(20000))
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryFile() as err:
            with open(os.path.join(work, "one"), "wb") as f:
                f.write(contents)
            process = subprocess.Popen([self.dorv, "x", "one"], cwd=work, stdout=write_end,
                                       stderr=err, env=environment({}))
            os.close(write_end)
            out = self.read_slowly(read_end)
            status = process.wait(timeout=60)
            err.seek(0)
            self.check("a full non-blocking standard output is waited for, nothing is lost",
                       (out, err.read().decode(), status), (contents, "", 0))

    def non_blocking_standard_error(self):
        # Diagnostics too: one for each of many operands that cannot be opened.
        missing = [f"missing{n:05d}" for n in range(3000)]
        enoent = os.strerror(errno.ENOENT)
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        with tempfile.TemporaryDirectory() as work:
            process = subprocess.Popen([self.dorv, "x"] + missing, cwd=work,
                                       stdout=subprocess.DEVNULL, stderr=write_end,
                                       env=environment({}))
            os.close(write_end)
            err = self.read_slowly(read_end)
            status = process.wait(timeout=60)
        self.check("a full non-blocking standard error is waited for, no message is lost",
                   (b"", err.decode(), status),
                   (b"", "".join(f"dorv: {name}: {enoent}\n" for name in missing), 2))

    def closed_standard_input(self):
        # A file opened while descriptor 0 is closed gets that descriptor; it is searched as itself
        # and standard input still reads as closed.
        ebadf = os.strerror(errno.EBADF)
        for args, out in ((["-c", "x"], b"0\n"),
                          (["-c", "x", "-", "one"], b"(standard input):0\none:1\n"),
                          (["-c", "x", "one", "-"], b"one:1\n(standard input):0\n")):
            with tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "one"), "wb") as f:
                    f.write(b"x1\n")
                result = subprocess.run([self.dorv] + args, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=lambda: os.close(0), env=environment({}),
                                        timeout=60)
                self.check(f"closed standard input: {' '.join(args)}",
                           (result.stdout, result.stderr.decode(), result.returncode),
                           (out, f"dorv: (standard input): {ebadf}\n", 2))

    def output_appended_to_its_input(self):
        # Each run would search the lines it appends itself, again and again, if it read on past
        # the end the file had when its search began.
        contents = b"x1\nab\nx2\n" * 3000
        for name, args, from_stdin in (("an operand", ["x", "one"], False),
                                       ("standard input", ["-n", "x"], True)):
            with tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "one")
                with open(path, "wb") as f:
                    f.write(contents)
                with open(path, "ab") as out, open(path, "rb") as stdin:
                    try:
                        result = subprocess.run([self.dorv] + args, cwd=work, stdout=out,
                                                stdin=stdin if from_stdin else subprocess.DEVNULL,
                                                stderr=subprocess.PIPE, env=environment({}),
                                                timeout=30)
                        got = (result.stderr.decode(), result.returncode)
                    except subprocess.TimeoutExpired:
                        got = ("still running", None)
                with open(path, "rb") as f:
                    appended = f.read()[len(contents):]
                selected = [line for line in contents.splitlines(keepends=True) if b"x" in line]
                if from_stdin:
                    selected = [b"%d:%s" % (3 * (n // 2) + 1 + 2 * (n % 2), line)
                                for n, line in enumerate(selected)]
                self.check(f"{name} appended to by the run is searched up to its end at the start",
                           (appended, *got), (b"".join(selected), "", 0))

    def non_blocking_standard_input(self):
        # The data arrives after dorv has started reading; until then each read finds nothing.
        # Standard input may hold the input or the patterns (-f -).
        for what, args, data, out in (("input", ["-c", "x"], b"x\nx\nx\n", b"3\n"),
                                      ("pattern file", ["-c", "-f", "-", "one"], b"y\nx\n",
                                       b"2\n")):
            with tempfile.TemporaryDirectory() as work:
                with open(os.path.join(work, "one"), "wb") as f:
                    f.write(b"x1\nab\ny\n")
                read_end, write_end = os.pipe()
                os.set_blocking(read_end, False)
                process = subprocess.Popen([self.dorv] + args, stdin=read_end, cwd=work,
                                           env=environment({}), stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                os.close(read_end)
                time.sleep(0.2)
                try:
                    os.write(write_end, data)
                except BrokenPipeError:
                    pass  # dorv gave up already; its output tells
                os.close(write_end)
                got, err = process.communicate(timeout=60)
                self.check(f"a non-blocking standard input is waited for: {what}",
                           (got, err.decode(), process.returncode), (out, "", 0))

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
    parser.add_argument("--shim", required=True, help="the built io_fault_shim library")
    options = parser.parse_args()
    runner = Runner(os.path.abspath(os.path.join(options.bin_dir, "dorv")),
                    os.path.abspath(options.shim))
    runner.read_cases()
    runner.write_cases()
    runner.filling_device()
    runner.messages_between_lines()
    runner.lines_before_waiting()
    runner.terminal_gets_each_line()
    runner.non_blocking_standard_output()
    runner.non_blocking_standard_error()
    runner.output_appended_to_its_input()
    runner.closed_standard_input()
    runner.non_blocking_standard_input()
    runner.vanished_reader()
    if runner.failures:
        print(f"{runner.failures} case(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
