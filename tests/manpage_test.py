#!/usr/bin/env python3
"""syswatch-host's manual page and its reference (docs/syswatch-host.md) each
name every subcommand, option and positional argument that the program's --help
lists, at every level, so that neither drifts from the program; the page
carries the version that --version prints.

Usage: manpage_test.py SYSWATCH_HOST MANPAGE REFERENCE
"""
import re
import subprocess
import sys

# A name as it stands in a --help listing or in the page.
NAME = r"(?<![\w-])%s(?![\w-])"


def help_text(host, words):
    return subprocess.run([host, *words, "--help"], check=True,
                          capture_output=True, text=True).stdout


def listing(text, title):
    """The first column of each entry under `title:` in a CLI11 help text."""
    match = re.search(r"^%s:\n((?:  .*\n)+)" % title, text, re.M)
    entries = match.group(1).splitlines() if match else []
    return [re.split(r"\s{2,}", e.strip())[0] for e in entries if not e.startswith("   ")]


def names_in(host, words=()):
    """(where, name) for everything the help of `words` lists, recursively."""
    text = help_text(host, list(words))
    where = " ".join(["syswatch-host", *words])
    for entry in listing(text, "Options"):
        for option in re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", entry):
            yield where, option
    for entry in listing(text, "Positionals"):
        yield where, entry.split()[0]
    for entry in listing(text, "Subcommands"):
        sub = entry.split()[0]
        yield where, sub
        yield from names_in(host, (*words, sub))


def page_text(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-")


def missing_names(names, path, text):
    return sorted({f"{path}: missing {where}: {name}" for where, name in names
                   if not re.search(NAME % re.escape(name), text)})


def main():
    host, page, reference = sys.argv[1:4]
    text = page_text(page)
    names = list(names_in(host))
    with open(reference, encoding="utf-8") as f:
        missing = missing_names(names, page, text) + missing_names(names, reference, f.read())
    version = subprocess.run([host, "--version"], check=True, capture_output=True,
                             text=True).stdout.split()[-1]
    title = re.search(r"^\.TH .*$", text, re.M)
    if not title or not re.search(NAME % re.escape(version), title.group(0)):
        missing.append(f"{page}: missing the version {version} in the page's .TH line")
    for item in missing:
        print(item, file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
