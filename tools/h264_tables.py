"""What the table generators share: the repository's paths, the readers of the
plain-data tables under tests/data/h264 and the layout of C arrays.

A table file holds one row a line, its fields separated by white space;
lines starting with '#' and blank lines are skipped.
"""
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def arg(index, *default):
    """Command-line argument `index`, else the path `default` under the repository."""
    return sys.argv[index] if len(sys.argv) > index else os.path.join(TOP, *default)


def words(src, name):
    """The rows of table file `name` in directory `src`, each a list of strings."""
    out = []
    with open(os.path.join(src, name)) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            out.append(line.split())
    return out


def numbers(src, name):
    """The rows of table file `name`, each a list of integers."""
    return [[int(x) for x in row] for row in words(src, name)]


def indexed(src, name, count, width):
    """A table of `count` rows numbered 0.. in their first column, each with
    `width` values after it; the values, checked and without the numbers."""
    r = numbers(src, name)
    assert len(r) == count, name
    for i, row in enumerate(r):
        assert row[0] == i and len(row) == width + 1, (name, i)
    return [row[1:] for row in r]


def flat(values, per_line=16, indent='    '):
    """The values as lines of an initialiser, `per_line` to a line."""
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ', '.join('%d' % v for v in values[i:i + per_line]) + ',')
    return '\n'.join(lines)
