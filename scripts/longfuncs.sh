#!/bin/sh
# Lists the functions of the tree at or over a given length, longest first.
#
#   scripts/longfuncs.sh [-n LINES] [PATH...]
#
# LINES defaults to 80. PATHs default to the system, the drivers, the platform, the host and the
# tools (tests and benchmarks are left out unless named). A function's length runs from the line
# that names it to its closing brace. Sources are read with a brace counter that knows comments,
# string and character literals (raw strings too) and preprocessor lines; it descends into
# namespaces, extern "C" blocks and class bodies, so member functions defined in a class count
# on their own and lambdas count with the function that holds them.
set -eu

limit=80
if [ "${1:-}" = "-n" ]; then
	[ $# -ge 2 ] || { echo "usage: $0 [-n LINES] [PATH...]" >&2; exit 2; }
	limit=$2
	shift 2
fi
case $limit in
'' | *[!0-9]*) echo "$0: -n takes a number of lines, not \"$limit\"" >&2; exit 2 ;;
esac
[ $# -gt 0 ] || { cd "$(dirname "$0")/.." && set -- usr drivers platform host tools; }

exec python3 - "$limit" "$@" <<'EOF'
import os
import re
import sys

limit = int(sys.argv[1])
roots = sys.argv[2:]
SUFFIXES = (".cc", ".cpp", ".c", ".h", ".hpp")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
            "decltype", "noexcept", "__attribute__", "alignas", "static_assert"}


def strip(text):
    """Returns the source with comments, literals and preprocessor lines blanked, newlines kept."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive runs to the end of the line, backslash continuations included.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not is_ident(text, i - 1):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_ident(text, i):
    return i >= 0 and (text[i].isalnum() or text[i] == "_")


FUNC_TAIL = re.compile(
    r"\)\s*(?:(?:const|noexcept(?:\([^)]*\))?|override|final|mutable|&&|&|volatile)\s*)*"
    r"(?:->\s*[\w:<>,*&\s]+)?$")
CTOR_INIT = re.compile(r"\)\s*(?:noexcept\s*)?:[^:]")


def function_name(header):
    """The name before the first call-like parenthesis of a definition's header, or None."""
    if FUNC_TAIL.search(header) is None and CTOR_INIT.search(header) is None:
        return None
    if re.match(r"\s*(typedef|using)\b", header):
        return None
    for m in re.finditer(r"((?:[\w~]+::)*(?:operator\s*[^\s(]+|operator\s*\(\)|[\w~]+))\s*\(", header):
        name = m.group(1)
        if name.split("::")[-1] in KEYWORDS:
            continue
        if "=" in header[:m.start()]:
            return None
        return name
    return None


def scan(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip(f.read())
    found = []
    # Each open scope: (kind, name, start line); kinds: "box" holds definitions, "fn" and
    # "other" are read through to their closing brace.
    stack = [("box", None, 0)]
    header_start = 0
    line = 1
    i = 0
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
            continue
        kind = stack[-1][0]
        if c == "{":
            if kind == "box":
                header = text[header_start:i]
                flat = " ".join(header.split())
                name = None
                if re.search(r"\b(namespace|extern\s*\"\")", flat) or \
                        (re.search(r"\b(class|struct|union)\b", flat) and "(" not in flat):
                    stack.append(("box", None, line))
                elif (name := function_name(flat)) is not None:
                    m = re.search(re.escape(name.split("::")[-1]) + r"\s*\(", header)
                    start = line - header[m.start():].count("\n") if m else line
                    stack.append(("fn", name, start))
                else:
                    stack.append(("other", None, line))
            else:
                stack.append((kind if kind != "box" else "other", None, line))
            header_start = i + 1
        elif c == "}":
            if len(stack) > 1:
                k, name, start = stack.pop()
                if k == "fn" and (len(stack) == 1 or stack[-1][0] == "box"):
                    found.append((line - start + 1, path, start, name))
            header_start = i + 1
        elif c == ";" and kind == "box":
            header_start = i + 1
    return found


results = []
for root in roots:
    if os.path.isfile(root):
        results += scan(root)
        continue
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("build") and d != ".git")
        for fn in sorted(filenames):
            if fn.endswith(SUFFIXES):
                results += scan(os.path.join(dirpath, fn))

results.sort(key=lambda r: (-r[0], r[1], r[2]))
for length, path, start, name in results:
    if length >= limit:
        print(f"{length:5d}  {path}:{start}  {name}")
EOF
