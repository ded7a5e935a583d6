#!/usr/bin/env python3
"""The configuration reader against Python's tomllib on generated TOML documents.

Usage: toml_guard_reference_test.py PATH_TO_toml_guard_dump [COUNT [SEED]]

Generates documents rich in what the guard in front of the reader looks at: non-ASCII text in
strings, keys and comments, multi-line strings with line-ending backslashes followed by every
kind of blank, quoted and dotted keys in table and array-of-tables headers, nested arrays and
inline tables, CRLF line ends. Some documents are then mutated a little. Every document that
tomllib reads must be read by the reader with tomllib's values: the guard refuses none of
them, since valid TOML never puts a non-ASCII character where the reader would test it for
white space.
"""

import datetime
import json
import math
import random
import subprocess
import sys
import tomllib

NON_ASCII_BLANKS = ["\u00a0", "\u1680", "\u180e", "\u2000", "\u2007", "\u200b", "\u202f",
                    "\u205f", "\u2060", "\u3000", "\ufeff"]
OTHER_NON_ASCII = ["\u00e9", "\u00f4", "\u0416", "\u4e2d", "\u2e80", "\ufe70", "\u2028",
                   "\u0085", "\U0001f600", "\u00ff", "\u0100", "\u2c00"]
NON_ASCII = NON_ASCII_BLANKS + OTHER_NON_ASCII


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.n = 0
        self.nl = "\n"

    def fresh(self):
        self.n += 1
        return "k%d" % self.n

    def ws(self):
        return self.r.choice(["", "", " ", "\t", "  "])

    def text_char(self):
        r = self.r.random()
        if r < 0.35:
            return self.r.choice(NON_ASCII)
        if r < 0.45:
            return self.r.choice([" ", "\t", "#", "=", "[", "]", "{", "}", ",", "."])
        return self.r.choice("abcxyz/._-019")

    def key_part(self):
        name = self.fresh()
        kind = self.r.randrange(4)
        if kind == 0:
            return name
        if kind == 1:
            return '"%s%s"' % (name, self.basic_body(2))
        if kind == 2:
            return "'%s%s'" % (name, "".join(self.text_char() for _ in range(2)).replace("'", ""))
        return '"%s"' % name

    def key(self, parts=None):
        parts = parts or [self.key_part() for _ in range(self.r.randint(1, 3))]
        return ".".join(self.ws() + p + self.ws() for p in parts).strip(" \t")

    def escape(self):
        return self.r.choice(["\\n", "\\t", "\\\\", '\\"', "\\u00e9", "\\u00A0", "\\U0001F600",
                              "\\b", "\\f", "\\r"])

    def basic_body(self, n):
        return "".join(self.escape() if self.r.random() < 0.15 else self.text_char()
                       for _ in range(n))

    def line_ending_backslash(self):
        before = "".join(self.r.choice([" ", "\t"]) for _ in range(self.r.randrange(3)))
        after = [self.r.choice([" ", "\t", self.nl, "\r\n", "\n"])
                 for _ in range(self.r.randrange(4))]
        first = self.r.choice(NON_ASCII + ["x", "\\\n", "\\" + self.nl, "\\ \n", '"', ""])
        return "\\" + before + self.nl + "".join(after) + first

    def multi_basic(self):
        out = ['"""']
        if self.r.random() < 0.3:
            out.append(self.nl)
        for _ in range(self.r.randint(1, 6)):
            r = self.r.random()
            if r < 0.4:
                out.append(self.line_ending_backslash())
            elif r < 0.55:
                out.append(self.escape())
            elif r < 0.65:
                out.append(self.nl)
            elif r < 0.7:
                out.append(self.r.choice(['"', '""']))
                out.append("x")
            else:
                out.append(self.text_char())
        # Up to two quotes may stand before the closing three.
        out.append(self.r.choice(['"""', '"""', '""""', '"""""']))
        return "".join(out)

    def multi_literal(self):
        body = "".join(self.r.choice([self.text_char(), self.nl, "\\", "'"])
                       for _ in range(self.r.randint(0, 6)))
        body = body.replace("'''", "''")
        return "'''" + body + self.r.choice(["'''", "''''"])

    def scalar(self):
        kind = self.r.randrange(9)
        if kind == 0:
            return str(self.r.randint(-1000, 1000))
        if kind == 1:
            return self.r.choice(["true", "false", "0x1f", "1_000", "3.25", "-0.5e3", "inf",
                                  "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00"])
        if kind == 2:
            return "'" + "".join(self.text_char() for _ in range(3)).replace("'", "") + "'"
        if kind in (3, 4):
            return self.multi_basic()
        if kind == 5:
            return self.multi_literal()
        return '"' + self.basic_body(self.r.randint(0, 5)) + '"'

    def value(self, depth=0):
        r = self.r.random()
        if depth < 3 and r < 0.15:
            items = [self.value(depth + 1) for _ in range(self.r.randint(0, 3))]
            sep = "," + self.r.choice([" ", self.nl, " # c\u00e9" + self.nl, ""])
            trail = self.r.choice(["", ","]) if items else ""
            return "[" + self.ws() + sep.join(items) + trail + self.ws() + "]"
        if depth < 3 and r < 0.25:
            pairs = [self.key() + self.ws() + "=" + self.ws() + self.value(depth + 1)
                     for _ in range(self.r.randint(0, 3))]
            return "{" + self.ws() + ", ".join(pairs) + self.ws() + "}"
        return self.scalar()

    def comment(self):
        return self.ws() + "#" + "".join(self.text_char() for _ in range(self.r.randint(0, 4)))

    def document(self):
        self.nl = self.r.choice(["\n", "\n", "\r\n"])
        lines = []
        arrays = []
        for _ in range(self.r.randint(1, 12)):
            r = self.r.random()
            if r < 0.15:
                lines.append(self.ws() + "[" + self.ws() + self.key() + self.ws() + "]"
                             + self.r.choice(["", self.comment()]))
            elif r < 0.3:
                if arrays and self.r.random() < 0.4:
                    parts = self.r.choice(arrays)
                else:
                    parts = [self.key_part() for _ in range(self.r.randint(1, 3))]
                    arrays.append(parts)
                lines.append(self.ws() + "[[" + self.ws() + self.key(parts) + self.ws() + "]]"
                             + self.r.choice(["", self.comment()]))
            elif r < 0.4:
                lines.append(self.comment())
            elif r < 0.45:
                lines.append("")
            else:
                line = self.ws() + self.key() + self.ws() + "=" + self.ws() + self.value()
                lines.append(line + self.r.choice(["", "", self.comment()]))
        return self.nl.join(lines) + self.r.choice(["", self.nl])

    def mutate(self, doc):
        pos = self.r.randrange(len(doc) + 1)
        r = self.r.random()
        if r < 0.4:
            return doc[:pos] + doc[pos + 1:]
        return doc[:pos] + self.r.choice(NON_ASCII + ["\\", '"', "'", "[", "\n", " ", "."]) + doc[pos:]


def tagged(v):
    """tomllib's value in the dump's form."""
    if isinstance(v, dict):
        return {k: tagged(x) for k, x in v.items()}
    if isinstance(v, list):
        return [tagged(x) for x in v]
    if isinstance(v, bool):
        return ["boolean", "true" if v else "false"]
    if isinstance(v, str):
        return ["string", v]
    if isinstance(v, int):
        return ["integer", str(v)]
    if isinstance(v, float):
        return ["float", v]
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        return ["datetime", None]
    raise TypeError(type(v))


def same(want, got):
    if isinstance(want, dict):
        return isinstance(got, dict) and want.keys() == got.keys() and all(
            same(want[k], got[k]) for k in want)
    if isinstance(want, list) and not (len(want) == 2 and isinstance(want[0], str)
                                       and want[0] in ("string", "integer", "float", "boolean",
                                                       "datetime")):
        return isinstance(got, list) and len(want) == len(got) and all(
            same(a, b) for a, b in zip(want, got))
    if not (isinstance(got, list) and len(got) == 2 and got[0] == want[0]):
        return False
    if want[0] == "float":
        g = float(got[1])
        return (math.isnan(want[1]) and math.isnan(g)) or want[1] == g
    if want[0] == "datetime":
        return True
    return want[1] == got[1]


def main():
    dump = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261216
    gen = Gen(random.Random(seed))
    # Only what tomllib reads goes to the reader: a debug build of the reader asserts on some
    # invalid texts that a release build turns into a plain error, and invalid texts are the
    # fuzzer's to try.
    docs, wants = [], []
    for i in range(count):
        doc = gen.document()
        if i % 4 == 3:
            doc = gen.mutate(doc)
        try:
            wants.append(tagged(tomllib.loads(doc)))
        except tomllib.TOMLDecodeError:
            continue
        docs.append(doc)

    framed = bytearray()
    for doc in docs:
        b = doc.encode("utf-8")
        framed += b"%d\n" % len(b) + b
    out = subprocess.run([dump], input=bytes(framed), stdout=subprocess.PIPE, check=True).stdout
    results = [json.loads(line.decode("utf-8", "surrogateescape"))
               for line in out.split(b"\n") if line]
    if len(results) != len(docs):
        print("the dump answered %d of %d documents" % (len(results), len(docs)))
        return 1

    faults = []
    for doc, want, got in zip(docs, wants, results):
        if "refused" in got:
            faults.append(("refused by the guard", doc, None))
        elif "error" in got:
            faults.append(("reader error: " + got["error"], doc, None))
        elif not same(want, got["value"]):
            faults.append(("values differ", doc, (want, got["value"])))
    print("%d documents, %d valid TOML, %d read differently" % (count, len(docs), len(faults)))
    for why, doc, values in faults[:10]:
        print("--", why)
        print(repr(doc))
        if values:
            print("tomllib:", json.dumps(values[0], ensure_ascii=True))
            print("reader: ", json.dumps(values[1], ensure_ascii=True))
    # A generator that stops producing valid documents would make this check empty.
    if len(docs) < count // 5:
        print("too few valid documents: the generator is broken")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
