#!/usr/bin/env python3
"""Writes golden.json: the reference sequence matcher's answers for a fixed
set of line-list pairs. Run once by hand; the tests read the JSON only."""
import difflib
import json
import random


def split(text):
    lines = text.split("\n")
    lines = [l + "\n" for l in lines[:-1]] + [lines[-1] + "\n"]
    return lines


def numbered(n, prefix="line"):
    return "".join(f"{prefix} {i}\n" for i in range(1, n + 1))


cases = []


def add(name, a_text, b_text):
    cases.append((name, split(a_text), split(b_text)))


add("identical", "a\nb\n", "a\nb\n")
add("new file", "", "a\nb\n")
add("deleted file", "a\nb\n", "")
add("final newline lost", "a\n", "a")
add("final newline gained", "a", "a\n")
add("replaced block", "a\nb\nc\nd\ne\n", "a\nx\ny\nz\ne\n")
base = numbered(30)
five = base.replace("line 10\n", "ten\n").replace("line 15\n", "fifteen\n")
seven = base.replace("line 10\n", "ten\n").replace("line 17\n", "seventeen\n")
add("changes five apart", base, five)
add("changes seven apart", base, seven)
add("change at start", base, base.replace("line 1\n", "first\n", 1))
add("change at end", base, base.replace("line 30\n", "last\n"))
add("insert only", "a\nb\nc\n", "a\nb\nnew\nc\n")
add("delete only", "a\nb\nc\n", "a\nc\n")
add("repeated lines", "x\nx\nx\ny\nx\n", "x\ny\nx\nx\n")
add("tie between equal matches", "a\nb\na\nb\n", "b\na\n")
add("reordered", "1\n2\n3\n4\n5\n", "4\n5\n1\n2\n3\n")

# More than 200 lines, with lines common enough to count as popular.
long_a = "".join(("}\n" if i % 5 == 0 else "\n" if i % 7 == 0 else f"stmt {i}\n")
                 for i in range(260))
long_b = long_a.replace("stmt 41\n", "changed 41\n").replace("stmt 199\n", "")
long_b = long_b.replace("stmt 121\n", "stmt 121\n}\n}\nadded\n")
add("more than 200 lines with popular lines", long_a, long_b)
add("more than 200 lines moved block", numbered(250),
    numbered(250).replace("line 20\n", "").replace("line 200\n", "line 200\nline 20\n"))

rng = random.Random(54)
for n in range(12):
    alphabet = ["a", "b", "c", "d", "", "}", "x y"][: 3 + n % 5]
    la = rng.randint(0, 40 + 30 * n)
    a = [rng.choice(alphabet) for _ in range(la)]
    b = list(a)
    for _ in range(rng.randint(1, 8)):
        op = rng.choice("ird")
        pos = rng.randint(0, len(b))
        if op == "i":
            b[pos:pos] = [rng.choice(alphabet + ["new"]) for _ in range(rng.randint(1, 4))]
        elif op == "d" and b:
            del b[pos:pos + rng.randint(1, 4)]
        elif b and pos < len(b):
            b[pos] = rng.choice(alphabet + ["rep"])
    add(f"random {n}", "".join(l + "\n" for l in a), "".join(l + "\n" for l in b))

out = []
for name, a, b in cases:
    sm = difflib.SequenceMatcher(None, a, b)
    out.append({
        "name": name,
        "a": a,
        "b": b,
        "matching_blocks": [list(m) for m in sm.get_matching_blocks()],
        "opcodes": [list(o) for o in sm.get_opcodes()],
        "grouped": [[list(o) for o in g] for g in sm.get_grouped_opcodes(3)],
        "unified": "".join(difflib.unified_diff(a, b, "a/f (from)", "b/f (to)", n=3)),
    })
with open("golden.json", "w") as f:
    json.dump(out, f, indent=1)
    f.write("\n")
