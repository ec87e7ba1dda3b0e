#!/usr/bin/env python3
"""Checks the #include lines of the executable's concern folders.

Each concern folder declares the folders it may include in its CMakeLists.txt
(the DEPS of its tessaline_concern call, which CMake also links). A file may
include its own folder and the declared ones; a concern may not include the
executable's top-level files; neither the declared dependencies nor the
includes may form a cycle between folders.

A concern may keep its roads in sub-folders, its rooms, listed lowest first
after ROOMS: a room may include the concern's own top files and the rooms
listed before it, so no road reaches sideways or up into another unseen.

Usage: check-includes.py [ROOT] [--graph]   (ROOT: the tree, default: this repo)
"""
import os
import re
import sys

APP = "vpn/client/cmd/tessaline"
KEYWORDS = {"DEPS", "SOURCES", "LINK", "QT", "ROOMS"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
CONCERN_CALL = re.compile(r"tessaline_concern\s*\(([^)]*)\)", re.S)


def declared(root):
    """({folder: set of declared folders}, {folder: [rooms, lowest first]}) from
    the concern folders' CMakeLists."""
    app = os.path.join(root, APP)
    deps, rooms = {}, {}
    for name in sorted(os.listdir(app)):
        cmake = os.path.join(app, name, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = re.sub(r"#.*", "", f.read())
        calls = CONCERN_CALL.findall(text)
        if len(calls) != 1:
            raise SystemExit(f"{cmake}: expected one tessaline_concern call, found {len(calls)}")
        words = calls[0].split()
        if words[0] != name:
            raise SystemExit(f"{cmake}: concern named {words[0]!r} in folder {name!r}")
        section, mine, own_rooms = None, set(), []
        for w in words[1:]:
            if w in KEYWORDS:
                section = w
            elif section == "DEPS":
                mine.add(w)
            elif section == "ROOMS":
                own_rooms.append(w)
        deps[name], rooms[name] = mine, own_rooms
    for name, mine in deps.items():
        for d in sorted(mine - set(deps)):
            raise SystemExit(f"{APP}/{name}: declares {d!r}, which is no concern folder")
    return deps, rooms


def room_of(rel_in_app):
    """The room of a path under APP ("tunnel/native/x.h" -> "native"), or None."""
    parts = rel_in_app.split("/")
    return parts[1] if len(parts) > 2 else None


def includes(root, concerns):
    """[(folder, file, line, included folder or None for a top-level file,
    included path under APP)]."""
    app = os.path.join(root, APP)
    top_files = {n for n in os.listdir(app) if os.path.isfile(os.path.join(app, n))}
    found = []
    for folder in sorted(concerns):
        for dirpath, _, names in os.walk(os.path.join(app, folder)):
            for n in sorted(names):
                if not n.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                path = os.path.join(dirpath, n)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    if not target.startswith(APP + "/"):
                        continue
                    line = text.count("\n", 0, m.start()) + 1
                    rest = target[len(APP) + 1:]
                    head = rest.split("/", 1)[0]
                    rel = os.path.relpath(path, root)
                    if "/" not in rest:
                        found.append((folder, rel, line, None if rest in top_files else rest, rest))
                    else:
                        found.append((folder, rel, line, head, rest))
    return found


def room_fault(folder, rel, line, target, rest, rooms):
    """What is wrong with one include between the rooms of a concern, or None."""
    own = rooms.get(folder, [])
    mine = room_of(os.path.relpath(rel, APP))
    if mine is not None and mine not in own:
        return f"{rel}:{line}: {folder}/{mine} is no room declared in {folder}'s ROOMS"
    theirs = room_of(rest) if target == folder else None
    if theirs is None or theirs == mine:
        return None
    if theirs not in own:
        return f"{rel}:{line}: includes {folder}/{theirs}, no room declared in {folder}'s ROOMS"
    if mine is not None and own.index(theirs) > own.index(mine):
        return (f"{rel}:{line}: room {folder}/{mine} includes {folder}/{theirs}, "
                "which is not below it in ROOMS")
    return None
    theirs = room_of(rest)
    if theirs is not None and theirs not in own:
        faults.append(f"{rel}:{line}: includes {folder}/{theirs}, no room declared in "
                      f"{folder}'s ROOMS")
    elif mine is not None and theirs is not None and theirs != mine \
            and own.index(theirs) > own.index(mine):
        faults.append(f"{rel}:{line}: room {folder}/{mine} includes {folder}/{theirs}, "
                      f"which is not below it in ROOMS")
    return faults


def cycle(graph):
    """One cycle of graph as a list of nodes, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def check(root):
    """The list of faults found under root (empty when the tree is clean)."""
    deps, rooms = declared(root)
    faults = []
    used = {name: set() for name in deps}
    for folder, rel, line, target, rest in includes(root, deps):
        room = room_fault(folder, rel, line, target, rest, rooms)
        if room:
            faults.append(room)
        if target is None:
            faults.append(f"{rel}:{line}: a concern includes a top-level file of {APP}")
        elif target not in deps:
            faults.append(f"{rel}:{line}: includes {target!r}, which is no concern folder")
        elif target != folder:
            used[folder].add(target)
            if target not in deps[folder]:
                faults.append(f"{rel}:{line}: {folder} includes {target}, not declared in its DEPS")
    for label, graph in (("declared dependencies", deps), ("includes", used)):
        loop = cycle(graph)
        if loop:
            faults.append(f"cycle in the {label}: {' -> '.join(loop)}")
    return faults, deps, used


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults, deps, used = check(root)
    if "--graph" in argv:
        for name in sorted(deps):
            print(f"{name}: declared {' '.join(sorted(deps[name])) or '-'}; "
                  f"includes {' '.join(sorted(used[name])) or '-'}")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"include check: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
