#!/usr/bin/env python3
"""Checks every project include against the targets that declare the headers.

The build writes a manifest of its targets (suite_check_includes in suite.cmake): each
target's public headers (HDRS), its sources with its private headers (SRCS), what it links and
its include directories. A file of a target T may include a header H of a target O when:

  - O is T itself; or
  - H is public (in O's HDRS) and T links O, directly or through the public dependencies of what
    it links (a private dependency of a library is that library's own business); a public
    header of T, which T's users compile too, only through what T links publicly; or
  - H is private, T is a test of O's package (a unit test declared in the same folder, or a fuzz
    target or benchmark that names O with suite_tests) and T links O.

Besides, a header must be declared by exactly one target; a library's private headers are the
ones in internal/ or named *_internal.h and no others; only tests link a test-only library; and
a target links another project library by its ns::name alias, never by its bare name.

Prints one line per violation, "FILE:LINE: message", and exits with status 1 if there is any.
"""

import argparse
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:([^>]+)>$")
HEADER_SUFFIXES = (".h", ".hpp", ".inc")


def is_header(path):
    return path.endswith(HEADER_SUFFIXES)


def private_by_name(path):
    return "/internal/" in path or os.path.basename(path).endswith("_internal.h")


def inside(path, root):
    return path == root or path.startswith(root + os.sep)


class Target:
    def __init__(self, record, root):
        self.name = record["name"]
        self.alias = record.get("alias") or ""
        self.type = record["type"]
        self.kind = record["kind"]
        self.testonly = bool(record.get("testonly"))
        self.tests = list(record.get("tests", []))
        self.dir = os.path.normpath(os.path.join(root, record["dir"]))
        self.cmakelists = os.path.join(self.dir, "CMakeLists.txt")

        def paths(key, base):
            return [os.path.normpath(os.path.join(base, p)) for p in record.get(key, [])]

        # As CMake gives them: sources relative to the target's folder, directories absolute.
        self.hdrs = paths("hdrs", self.dir)
        self.srcs = paths("srcs", self.dir)
        self.include_dirs = paths("include_dirs", root)
        self.interface_include_dirs = paths("interface_include_dirs", root)
        self.link = list(record.get("link", []))
        self.interface_link = list(record.get("interface_link", []))

    @property
    def label(self):
        return self.alias or self.name


def link_names(entries, public_only):
    """The target names of link entries; LINK_ONLY entries are the private ones."""
    names = []
    for entry in entries:
        m = LINK_ONLY.match(entry)
        if m:
            if not public_only:
                names.append(m.group(1))
        elif not entry.startswith("$<"):
            names.append(entry)
    return names


class Checker:
    def __init__(self, manifest, root):
        self.root = os.path.normpath(root)
        # Generated files (under the build folder, which may lie inside the tree) are not ours.
        binary = manifest.get("binary_dir")
        self.binary = os.path.normpath(os.path.join(self.root, binary)) if binary else None
        self.targets = [Target(r, self.root) for r in manifest["targets"]]
        self.by_name = {}
        for t in self.targets:
            self.by_name[t.name] = t
            if t.alias:
                self.by_name[t.alias] = t
        self.errors = []
        self.owner = {}  # header path -> (target, public?)
        self._visible = {}
        self._include_path = {}

    def ours(self, path):
        return inside(path, self.root) and not (self.binary and inside(path, self.binary))

    def error(self, path, line, message):
        self.errors.append((os.path.relpath(path, self.root), line, message))

    def resolve(self, names):
        return [self.by_name[n] for n in names if n in self.by_name]

    def direct_deps(self, t):
        entries = t.interface_link if t.type == "INTERFACE_LIBRARY" else t.link
        return self.resolve(link_names(entries, public_only=False))

    def public_deps(self, t):
        return self.resolve(link_names(t.interface_link, public_only=True))

    def visible(self, t, public_only=False):
        """T and what its files may use: its dependencies and their public closure. A public
        header is compiled by T's users too, so it may use only what T links publicly."""
        key = (t.name, public_only)
        if key not in self._visible:
            seen = {t.name: t}
            todo = list(self.public_deps(t) if public_only else self.direct_deps(t))
            while todo:
                d = todo.pop()
                if d.name in seen:
                    continue
                seen[d.name] = d
                todo.extend(self.public_deps(d))
            self._visible[key] = seen
        return self._visible[key]

    def include_path(self, t):
        if t.name not in self._include_path:
            dirs = list(t.include_dirs) + list(t.interface_include_dirs)
            for d in self.visible(t).values():
                dirs.extend(d.interface_include_dirs)
            self._include_path[t.name] = [d for d in dict.fromkeys(dirs) if self.ours(d)]
        return self._include_path[t.name]

    def check_declarations(self):
        for t in self.targets:
            library = t.type.endswith("_LIBRARY")
            hdrs = set(t.hdrs)
            for h in t.hdrs + [s for s in t.srcs if is_header(s) and s not in hdrs]:
                public = h in hdrs
                if h in self.owner and self.owner[h][0] is not t:
                    self.error(h, 1, f"declared by both {self.owner[h][0].label} and {t.label}; "
                                     "a header belongs to one target")
                    continue
                self.owner[h] = (t, public)
                if not library or not self.ours(h):
                    continue
                if public and private_by_name(h):
                    self.error(t.cmakelists, 1, f"{t.label} lists {os.path.relpath(h, self.root)} "
                                                "in HDRS, but a header in internal/ or named "
                                                "*_internal.h is private: list it in SRCS")
                elif not public and not private_by_name(h):
                    self.error(t.cmakelists, 1, f"{t.label} has the private header "
                                                f"{os.path.relpath(h, self.root)}: move it into "
                                                "internal/ or name it *_internal.h, or list it "
                                                "in HDRS")

    def check_links(self):
        for t in self.targets:
            entries = link_names(t.link + t.interface_link, public_only=False)
            for name in dict.fromkeys(entries):
                d = self.by_name.get(name)
                if d is None:
                    continue
                if d.alias and name == d.name:
                    self.error(t.cmakelists, 1, f"{t.label} links {name} by its target name: "
                                                f"link its alias {d.alias}")
                if d.testonly and not (t.kind == "test" or t.testonly):
                    self.error(t.cmakelists, 1, f"{t.label} links {d.label}, a test-only "
                                                "library: only tests link it")

    def may_see_private(self, t, owner):
        if t.kind != "test":
            return False
        return owner.dir == t.dir or owner.name in {
            self.by_name[n].name for n in t.tests if n in self.by_name}

    def find(self, t, including, text):
        candidates = [os.path.dirname(including)] + self.include_path(t)
        for d in candidates:
            p = os.path.normpath(os.path.join(d, text))
            if os.path.isfile(p):
                return p
        # Not on the target's own include path: perhaps a header of a target it does not link.
        for other in self.targets:
            for d in other.include_dirs + other.interface_include_dirs:
                p = os.path.normpath(os.path.join(d, text))
                if self.ours(p) and os.path.isfile(p):
                    return p
        return None

    def check_includes(self):
        for t in self.targets:
            for f in dict.fromkeys(t.srcs + t.hdrs):
                if not self.ours(f) or not os.path.isfile(f):
                    continue
                public_header = f in t.hdrs
                visible = self.visible(t, public_only=public_header)
                with open(f, encoding="utf-8", errors="replace") as fh:
                    lines = fh.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    text = m.group(1)
                    h = self.find(t, f, text)
                    if h is None or not self.ours(h) or h == f:
                        continue
                    if h not in self.owner:
                        self.error(f, number, f'includes "{text}", which no target declares: list '
                                              "it in HDRS or SRCS of its target")
                        continue
                    owner, public = self.owner[h]
                    if owner is t:
                        continue
                    if not public and not self.may_see_private(t, owner):
                        self.error(f, number, f'includes "{text}", a private header of '
                                              f"{owner.label}: only {owner.label} itself and the "
                                              "tests of its package may include it")
                    elif owner.name not in visible:
                        if public_header and owner.name in self.visible(t):
                            self.error(f, number, f'includes "{text}" of {owner.label}, which '
                                                  f"{t.label} links privately, in a public header "
                                                  f"its users compile: move {owner.label} to the "
                                                  f"DEPS of {t.label}")
                        else:
                            self.error(f, number, f'includes "{text}" of {owner.label}, which '
                                                  f"{t.label} does not link: add {owner.label} "
                                                  f"to the DEPS of {t.label}")

    def run(self):
        self.check_declarations()
        self.check_links()
        self.check_includes()
        return sorted(set(self.errors))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest", help="the targets' manifest the build writes")
    parser.add_argument("--root", help="the source tree (default: the manifest's source_dir)")
    args = parser.parse_args(argv)
    with open(args.manifest, encoding="utf-8") as fh:
        manifest = json.load(fh)
    root = args.root or manifest["source_dir"]
    if not os.path.isabs(root):
        root = os.path.join(os.path.dirname(os.path.abspath(args.manifest)), root)
    errors = Checker(manifest, root).run()
    for path, line, message in errors:
        print(f"{path}:{line}: {message}")
    if errors:
        print(f"include rules: {len(errors)} violation(s); the rules are in "
              "cmake/check_includes.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
