#!/usr/bin/env python3
"""Keeps the plug-in's host scripts inside what both the host's older Python and Python 3.11 read.

Usage: check_python_subset.py FOLDER   (every *.py below FOLDER; a missing folder passes)
       check_python_subset.py --self-test
"""
import ast
import pathlib
import sys

# Constructs the older Python line does not have.
REFUSED = {
    ast.JoinedStr: "f-string",
    ast.NamedExpr: "assignment expression",
    ast.AsyncFunctionDef: "async function",
    ast.Await: "await",
    ast.AsyncFor: "async for",
    ast.AsyncWith: "async with",
    ast.AnnAssign: "annotated assignment",
    ast.YieldFrom: "yield from",
    ast.Nonlocal: "nonlocal",
    ast.Match: "match statement",
}


def problems(source, name="<text>"):
    try:
        tree = ast.parse(source, name)
    except SyntaxError as e:
        return ["%s:%s: syntax error: %s" % (name, e.lineno, e.msg)]
    found = []
    for node in ast.walk(tree):
        line = getattr(node, "lineno", 0)
        for kind, what in REFUSED.items():
            if isinstance(node, kind):
                found.append("%s:%d: %s" % (name, line, what))
        if isinstance(node, (ast.FunctionDef, ast.Lambda)):
            args = node.args
            if args.posonlyargs or args.kwonlyargs:
                found.append("%s:%d: positional-only or keyword-only parameters" % (name, line))
            annotated = [a for a in args.args if a.annotation is not None]
            if annotated or getattr(node, "returns", None) is not None:
                found.append("%s:%d: annotations" % (name, line))
        if isinstance(node, (ast.Assign, ast.For)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for target in targets:
                if any(isinstance(t, ast.Starred) for t in ast.walk(target)):
                    found.append("%s:%d: starred assignment" % (name, line))
    return found


def self_test():
    cases = [
        ("x = 1\nprint('%d' % x)\n", True),
        ("def f(a, b=2, *args, **kw):\n    return [i for i in args]\n", True),
        ("n = f'{1}'\n", False),
        ("if (n := 1):\n    pass\n", False),
        ("def f(a: int) -> int:\n    return a\n", False),
        ("def f(a, *, b):\n    pass\n", False),
        ("a, *b = [1, 2]\n", False),
        ("def g():\n    yield from range(3)\n", False),
        ("x = (\n", False),
    ]
    failed = 0
    for source, ok in cases:
        if (not problems(source)) != ok:
            print("self-test failed for %r" % source)
            failed += 1
    return failed


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    folder = pathlib.Path(argv[1])
    if not folder.is_dir():
        return 0
    found = []
    for path in sorted(folder.rglob("*.py")):
        found += problems(path.read_text(), str(path))
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
