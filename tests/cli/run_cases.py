#!/usr/bin/env python3
"""Runs the end-to-end case files (*.cases) against a built dorv; the format is in README.md."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", '"': b'"', "0": b"\0"}
KEYS_ONCE = {"case", "args", "argv0", "program", "stdin", "stdout", "stderr", "status",
             "stdout-to", "sanitize"}
KEYS_MANY = {"file", "dir", "env"}
PROGRAMS = {"dorv", "edorv", "fdorv"}
TIMEOUT_SECONDS = 300


class CaseError(Exception):
    """A malformed case file."""


def parse_quoted(text, pos, where):
    """Parses a double-quoted string starting at text[pos]; returns (bytes, position after it)."""
    assert text[pos] == '"'
    out = bytearray()
    i = pos + 1
    while True:
        if i >= len(text):
            raise CaseError(f"{where}: unterminated string")
        c = text[i]
        if c == '"':
            i += 1
            break
        if c == "\\":
            if i + 1 >= len(text):
                raise CaseError(f"{where}: backslash at end of string")
            e = text[i + 1]
            if e in ESCAPES:
                out += ESCAPES[e]
                i += 2
            elif e == "x":
                digits = text[i + 2:i + 4]
                if not re.fullmatch(r"[0-9A-Fa-f]{2}", digits):
                    raise CaseError(f"{where}: \\x needs two hex digits")
                out.append(int(digits, 16))
                i += 4
            else:
                raise CaseError(f"{where}: unknown escape \\{e}")
            continue
        out += c.encode("utf-8")
        i += 1
    m = re.match(r"\*([0-9]+)", text[i:])
    if m:
        out = bytearray(bytes(out) * int(m.group(1)))
        i += m.end()
    return bytes(out), i


LINES_TERM = re.compile(r'lines\(("(?:[^"\\]|\\.)*"),(-?[0-9]+),(-?[0-9]+)\)')


def split_terms(text, where, bare_words, defines=None):
    """Splits a value into terms: quoted strings (with *N), lines(...), @name and, if allowed,
    bare words."""
    terms = []
    i = 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            return terms
        m = LINES_TERM.match(text, i)
        if text[i] == '"':
            term, i = parse_quoted(text, i, where)
            if i < len(text) and not text[i].isspace():
                raise CaseError(f"{where}: text glued to a quoted string")
            terms.append(term)
        elif m and not bare_words:
            line_format, _ = parse_quoted(m.group(1), 0, where)
            first, last = int(m.group(2)), int(m.group(3))
            terms.append(b"".join(line_format % n for n in range(first, last + 1)))
            i = m.end()
        elif text[i] == "@" and defines is not None:
            m = re.match(r"@([A-Za-z0-9_]+)", text[i:])
            if not m or m.group(1) not in defines:
                raise CaseError(f"{where}: unknown name {text[i:].split()[0]!r}")
            terms.append(defines[m.group(1)])
            i += m.end()
        else:
            if not bare_words:
                raise CaseError(f"{where}: expected a quoted string, found {text[i:]!r}")
            j = i
            while j < len(text) and not text[j].isspace():
                j += 1
            terms.append(text[i:j].encode("utf-8"))
            i = j


def parse_value(text, where, defines):
    return b"".join(split_terms(text, where, bare_words=False, defines=defines))


def parse_name_and_value(text, where, defines):
    """'NAME VALUE...' where NAME is a bare word or a quoted string."""
    text = text.lstrip()
    if text.startswith('"'):
        name, i = parse_quoted(text, 0, where)
    else:
        m = re.match(r"\S+", text)
        if not m:
            raise CaseError(f"{where}: a name is missing")
        name, i = m.group(0).encode("utf-8"), m.end()
    return name, parse_value(text[i:], where, defines)


def read_cases(path):
    """Returns the list of cases of a file; each a dict with 'line' and the parsed keys."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    entries = []  # (line number, key, raw value)
    for number, line in enumerate(lines, 1):
        if not line.strip() or line.startswith("#"):
            continue
        if line[0].isspace():
            if not entries:
                raise CaseError(f"{path}:{number}: continuation line without a key")
            n, k, v = entries[-1]
            entries[-1] = (n, k, v + " " + line)
            continue
        m = re.match(r"([a-z0-9-]+):(.*)$", line)
        if not m:
            raise CaseError(f"{path}:{number}: expected 'key: value'")
        entries.append((number, m.group(1), m.group(2)))

    cases = []
    names = set()
    defines = {}
    for number, key, raw in entries:
        where = f"{path}:{number}"
        if key == "define":
            name, value = parse_name_and_value(raw, where, defines)
            name = name.decode("utf-8")
            if not re.fullmatch(r"[A-Za-z0-9_]+", name) or name in defines:
                raise CaseError(f"{where}: bad or repeated name {name!r}")
            defines[name] = value
            continue
        if key == "case":
            name = raw.strip()
            if not name:
                raise CaseError(f"{where}: case without a name")
            if name in names:
                raise CaseError(f"{where}: duplicate case name {name!r}")
            names.add(name)
            cases.append({"line": number, "case": name, "file": [], "dir": [], "env": []})
            continue
        if not cases:
            raise CaseError(f"{where}: '{key}:' before the first 'case:'")
        case = cases[-1]
        if key in KEYS_ONCE:
            if key in case:
                raise CaseError(f"{where}: '{key}:' given twice")
        elif key not in KEYS_MANY:
            raise CaseError(f"{where}: unknown key '{key}:'")
        if key == "args":
            case["args"] = split_terms(raw, where, bare_words=True)
            if any(b"\0" in a for a in case["args"]):
                raise CaseError(f"{where}: an argument cannot hold a NUL byte")
        elif key == "argv0":
            words = split_terms(raw, where, bare_words=True)
            if len(words) != 1:
                raise CaseError(f"{where}: argv0 takes one word")
            case["argv0"] = words[0]
        elif key == "program":
            if raw.strip() not in PROGRAMS:
                raise CaseError(f"{where}: program must be one of {sorted(PROGRAMS)}")
            case["program"] = raw.strip()
        elif key in ("stdin", "stdout", "stderr"):
            case[key] = parse_value(raw, where, defines)
        elif key == "status":
            if raw.strip() not in ("0", "1", "2"):
                raise CaseError(f"{where}: status must be 0, 1 or 2")
            case["status"] = int(raw)
        elif key == "stdout-to":
            if raw.strip() not in ("/dev/full", "/dev/null", "closed"):
                raise CaseError(f"{where}: stdout-to must be /dev/full, /dev/null or closed")
            case["stdout-to"] = raw.strip()
        elif key == "sanitize":
            if raw.strip() != "skip":
                raise CaseError(f"{where}: sanitize takes 'skip'")
            case["sanitize"] = "skip"
        elif key == "file":
            case["file"].append(parse_name_and_value(raw, where, defines))
        elif key == "dir":
            words = split_terms(raw, where, bare_words=True)
            if len(words) != 1:
                raise CaseError(f"{where}: dir takes one word")
            case["dir"].append(words[0])
        elif key == "env":
            case["env"].append(parse_name_and_value(raw, where, defines))
    for case in cases:
        where = f"{path}:{case['line']}"
        if "status" not in case:
            raise CaseError(f"{where}: case {case['case']!r} has no 'status:'")
        if "stdout-to" in case and "stdout" in case:
            raise CaseError(f"{where}: 'stdout:' cannot be checked with 'stdout-to:'")
    return cases


def base_environment():
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def show(data, limit=400):
    """A readable rendering of bytes, shortened around nothing but the limit."""
    text = repr(data)
    if len(text) > limit:
        text = text[:limit] + f"... ({len(data)} bytes)"
    return text


def describe_difference(label, expected, actual):
    if expected == actual:
        return None
    if len(expected) > 200 or len(actual) > 200:
        first = next((i for i in range(min(len(expected), len(actual)))
                      if expected[i] != actual[i]), min(len(expected), len(actual)))
        lo = max(0, first - 40)
        return (f"  {label}: first difference at byte {first} "
                f"(expected {len(expected)} bytes, got {len(actual)})\n"
                f"    expected ...{show(expected[lo:first + 80])}\n"
                f"    actual   ...{show(actual[lo:first + 80])}")
    return f"  {label}:\n    expected {show(expected)}\n    actual   {show(actual)}"


def run_case(case, bin_dir):
    """Runs one case; returns None when it passed, else a text describing the failure."""
    program = case.get("program", "dorv")
    executable = os.path.join(bin_dir, program)
    argv0 = case.get("argv0", program.encode())
    argv = [argv0] + case.get("args", [])
    env = base_environment()
    for name, value in case["env"]:
        env[name.decode("utf-8")] = value.decode("utf-8", "surrogateescape")
    with tempfile.TemporaryDirectory(prefix="dorv-cli-") as work:
        for name in case["dir"]:
            os.makedirs(os.path.join(work.encode(), name), exist_ok=True)
        for name, content in case["file"]:
            path = os.path.join(work.encode(), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        stdout_target = subprocess.PIPE
        sink = None
        close_stdout = None
        if case.get("stdout-to") == "closed":
            stdout_target = subprocess.DEVNULL
            close_stdout = lambda: os.close(1)  # noqa: E731 (runs in the child before exec)
        elif "stdout-to" in case:
            sink = open(case["stdout-to"], "wb")
            stdout_target = sink
        try:
            result = subprocess.run(argv, executable=executable, cwd=work, env=env,
                                    input=case.get("stdin", b""), stdout=stdout_target,
                                    stderr=subprocess.PIPE, timeout=TIMEOUT_SECONDS,
                                    preexec_fn=close_stdout)
        except subprocess.TimeoutExpired:
            return f"  timed out after {TIMEOUT_SECONDS} s"
        finally:
            if sink:
                sink.close()
    problems = []
    if result.returncode != case["status"]:
        how = (f"killed by signal {-result.returncode}" if result.returncode < 0
               else f"status {result.returncode}")
        problems.append(f"  exit: expected status {case['status']}, got {how}")
    if "stdout-to" not in case:
        problems.append(describe_difference("stdout", case.get("stdout", b""), result.stdout))
    problems.append(describe_difference("stderr", case.get("stderr", b""), result.stderr))
    problems = [p for p in problems if p]
    return "\n".join(problems) if problems else None


def command_line(case):
    words = [case.get("argv0", case.get("program", "dorv").encode())] + case.get("args", [])
    shown = []
    for w in words:
        s = w.decode("utf-8", "backslashreplace")
        if len(s) > 60:
            s = s[:60] + f"...({len(w)} bytes)"
        shown.append(s if re.fullmatch(r"[\w./:=@%+,-]+", s) else repr(s))
    return " ".join(shown)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin-dir", required=True, help="build directory holding dorv")
    parser.add_argument("--sanitize", action="store_true",
                        help="the build uses sanitizers: skip cases marked 'sanitize: skip'")
    parser.add_argument("-k", dest="pattern", help="run only cases whose name contains this")
    parser.add_argument("-q", "--quiet", action="store_true", help="print failures only")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()

    bin_dir = os.path.abspath(options.bin_dir)
    if not os.access(os.path.join(bin_dir, "dorv"), os.X_OK):
        print(f"run_cases: no executable dorv in {bin_dir}", file=sys.stderr)
        return 2
    passed = failed = skipped = 0
    for path in options.files:
        try:
            cases = read_cases(path)
        except (CaseError, OSError, UnicodeDecodeError) as e:
            print(f"run_cases: {e}", file=sys.stderr)
            return 2
        for case in cases:
            if options.pattern and options.pattern not in case["case"]:
                continue
            if options.sanitize and case.get("sanitize") == "skip":
                skipped += 1
                continue
            failure = run_case(case, bin_dir)
            if failure is None:
                passed += 1
                if not options.quiet:
                    print(f"ok      {os.path.basename(path)}: {case['case']}")
            else:
                failed += 1
                print(f"FAILED  {path}:{case['line']}: {case['case']}\n"
                      f"  command: {command_line(case)}\n{failure}")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
