#!/usr/bin/env python3
"""A flame graph picture (PNG, drawn by gnuplot) from folded stacks, as
`syswatch-host run --hot-threads` writes them: one line per stack, frames
outermost first separated by ';', then a space and a count. Lines of the
same stack are added up; a line that does not read so is refused.

usage: flamegraph.py FOLDED PNG [TITLE]
"""
import hashlib
import subprocess
import sys

WIDTH, ROW, CHAR = 1200, 17, 6.5  # pixels: picture, one frame's row, one letter


def read_folded(path):
    root = {"count": 0, "children": {}}
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            stack, _, count = line.rpartition(" ")
            if not stack or not count.isdigit():
                sys.exit("flamegraph.py: %s:%d is no folded stack" % (path, number))
            node = root
            node["count"] += int(count)
            for frame in stack.split(";"):
                node = node["children"].setdefault(frame, {"count": 0, "children": {}})
                node["count"] += int(count)
    return root


def short(frame):
    """A frame's function without its parameters, for the label."""
    if frame.endswith(")"):
        depth = 0
        for i in range(len(frame) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(frame[i], 0)
            if depth == 0:
                return frame[:i] or frame
    return frame


def colour(frame):
    """Warm colours, the same for the same function."""
    h = hashlib.md5(frame.encode()).digest()
    return "#%02x%02x%02x" % (205 + h[0] % 50, 80 + h[1] % 130, 40 + h[2] % 50)


def boxes(node, x, depth, total, out):
    for frame, child in sorted(node["children"].items()):
        out.append((x, child["count"], depth, frame))
        boxes(child, x, depth + 1, total, out)
        x += child["count"]


def quote(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[-1])
    root = read_folded(sys.argv[1])
    if root["count"] == 0:
        sys.exit("flamegraph.py: %s holds no stack" % sys.argv[1])
    total = root["count"]
    out = []
    boxes(root, 0, 0, total, out)
    depth = max(d for _, _, d, _ in out) + 1
    height = depth * ROW + 40
    lines = ["set terminal pngcairo noenhanced size %d,%d font 'sans,8'" % (WIDTH, height),
             "set output %s" % quote(sys.argv[2]),
             "unset border; unset tics; unset key",
             "set lmargin 0; set rmargin 0; set bmargin 0; set tmargin 2.5",
             "set xrange [0:%d]; set yrange [0:%d]" % (total, depth),
             "set title %s" % quote(sys.argv[3] if len(sys.argv) == 4 else
                                    "%d samples" % total)]
    for n, (x, width, d, frame) in enumerate(out, 1):
        lines.append("set object %d rect from %d,%d to %d,%f fc rgb '%s' fs solid 1.0 "
                     "border lc rgb '#ffffff'" % (n, x, d, x + width, d + 0.96, colour(frame)))
        letters = int(width / total * WIDTH / CHAR) - 1
        label = short(frame)
        if letters >= 3:
            if len(label) > letters:
                label = label[:letters - 2] + ".."
            lines.append("set label %d %s at %f,%f front" % (n, quote(label), x + total / WIDTH * 3,
                                                             d + 0.45))
    lines.append("plot NaN notitle")
    subprocess.run(["gnuplot"], input="\n".join(lines) + "\n", text=True, check=True)


if __name__ == "__main__":
    main()
