#!/usr/bin/env python3
"""Every link of the README and of the documents under docs/ leads somewhere:
a relative link to a file or folder of the tree, a fragment to a heading of
the Markdown file it names (as GitHub makes a heading's anchor). Links in code
are no links; links to other sites are not followed (no network in tests).

Usage: doc_links_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def prose(text):
    """The text outside fenced and indented code blocks, and outside code spans."""
    lines, fenced, indented, blank_before = [], False, False, True
    for line in text.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        # An indented block is code where it follows a blank line; within a
        # list item the same indent goes on the item's text.
        if line.strip():
            indented = line.startswith("    ") and (indented or blank_before)
        blank_before = not line.strip()
        if fenced or indented:
            continue
        lines.append(re.sub(r"`[^`]*`", "", line))
    return "\n".join(lines)


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file."""
    seen, found = {}, set()
    with open(path, encoding="utf-8") as f:
        for line in prose(f.read()).splitlines():
            match = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not match:
                continue
            slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def broken(root, path):
    """What is wrong with each link of the file at path."""
    with open(path, encoding="utf-8") as f:
        text = prose(f.read())
    for target in LINK.findall(text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # another site, or mail
        file_part, _, fragment = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
            if file_part else path
        where = os.path.relpath(path, root)
        if not os.path.realpath(linked).startswith(os.path.realpath(root) + os.sep):
            yield "%s: %s leads out of the tree" % (where, target)
        elif not os.path.exists(linked):
            yield "%s: %s names no file" % (where, target)
        elif fragment and linked.endswith(".md") and fragment not in anchors(linked):
            yield "%s: %s names no heading of %s" % (where, target,
                                                     os.path.relpath(linked, root))


def main():
    root = os.path.abspath(sys.argv[1])
    files = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs",
                                                                              "*.md")))
    problems = [problem for path in files for problem in broken(root, path)]
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
