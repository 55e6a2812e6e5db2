#!/usr/bin/env python3
"""Every line of known_differences.txt says who departs from Windows, and every difference of the
layer's own is named in the README's table of what the layer does not do, so that the table is
the whole list of the layer's differences from Windows.

usage: check_known_differences.py KNOWN_DIFFERENCES README
"""
import re
import sys


def layer_table(readme):
    """The lines of the table under '## What the POSIX Win32 layer does not do'."""
    section = readme.split("## What the POSIX Win32 layer does not do", 1)
    if len(section) < 2:
        return ""
    body = section[1].split("\n## ", 1)[0]
    return "\n".join(line for line in body.splitlines() if line.startswith("|"))


def main(known_path, readme_path):
    with open(readme_path, encoding="utf-8") as text:
        table = layer_table(text.read())
    named = set(re.findall(r"`([a-z0-9.-]+)`", table))
    problems = []
    with open(known_path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            if line.startswith("#") or not line.strip():
                continue
            name, _, reason = line.rstrip("\n").partition("\t")
            who = reason.split(":", 1)[0]
            if who not in ("Wine", "layer") or ":" not in reason:
                problems.append(f"{known_path}:{number}: {name}: the reason does not begin with 'Wine:' or 'layer:'")
            elif who == "layer" and name not in named:
                problems.append(f"{known_path}:{number}: {name} is the layer's difference, but the README's layer table does not name it")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
