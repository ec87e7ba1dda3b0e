#!/usr/bin/env python3
"""Checks the #include lines of the executable's concern folders and of the
library folders below it.

Each concern folder declares the folders it may include in its CMakeLists.txt
(the DEPS of its tessaline_concern call, which CMake also links). A file may
include its own folder and the declared ones; a concern may not include the
executable's top-level files; neither the declared dependencies nor the
includes may form a cycle between folders.

The library folders (under base, client, platform and vpn/core) declare theirs
by the tessaline libraries they link. A library file may include its own
folder and the folders its links reach, never the executable or the testbed;
the one upward include allowed is of a header-only library's declarations
by the library that implements them (one that header-only library links) and
by what links that implementation. A library that shares only header records
with others and links none of them says so in the TESSALINE_HEADERS_FROM
property of its target.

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


LIBRARY_ROOTS = ("base", "client", "platform", "vpn/core")
ADD_LIBRARY = re.compile(r"add_library\s*\(\s*tessaline_(\w+)\s+([^)]*)\)", re.S)
LINKS = re.compile(r"target_link_libraries\s*\(\s*tessaline_(\w+)\s+([^)]*)\)", re.S)
LINKED = re.compile(r"\btessaline(?:::|_)(\w+)")
HEADERS_FROM = re.compile(
    r"set_property\s*\(\s*TARGET\s+tessaline_\w+\s+(?:APPEND\s+)?PROPERTY\s+"
    r"TESSALINE_HEADERS_FROM\s+([^)]*)\)", re.S)


def libraries(root):
    """({folder: set of linked folders}, set of header-only folders,
    {folder: folders whose headers it takes without linking them})."""
    owner, links, interface, headers = {}, {}, set(), {}
    for top in LIBRARY_ROOTS:
        for dirpath, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            if "CMakeLists.txt" not in names:
                continue
            folder = os.path.relpath(dirpath, root).replace(os.sep, "/")
            if folder == APP or folder.startswith(APP + "/"):
                continue
            with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                text = re.sub(r"#.*", "", f.read())
            for name, rest in ADD_LIBRARY.findall(text):
                if rest.split()[:1] == ["ALIAS"]:
                    continue
                owner[name] = folder
                if rest.split()[:1] == ["INTERFACE"]:
                    interface.add(folder)
                links.setdefault(folder, set())
            for name, rest in LINKS.findall(text):
                links.setdefault(folder, set()).update(LINKED.findall(rest))
            for rest in HEADERS_FROM.findall(text):
                headers.setdefault(folder, set()).update(rest.split())
    deps = {folder: set() for folder in links}
    for folder, names in links.items():
        deps[folder] = {owner[n] for n in names if n in owner and owner[n] != folder}
    return deps, interface, headers


def reach(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def library_includes(root, folders):
    """[(folder, file, line, included path)] of the library folders' files."""
    found = []
    for folder in sorted(folders):
        base = os.path.join(root, folder)
        for dirpath, dirs, names in os.walk(base):
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            # A nested library folder is a folder of its own.
            dirs[:] = sorted(d for d in dirs if f"{rel_dir}/{d}" not in folders)
            for n in sorted(names):
                if not n.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                path = os.path.join(dirpath, n)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    found.append((folder, os.path.relpath(path, root), line, m.group(1)))
    return found


def owner_of(path, folders):
    """The deepest library folder holding path, or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check_libraries(root):
    deps, interface, headers = libraries(root)
    faults, used = [], {folder: set() for folder in deps}
    tops = {n for n in os.listdir(root) if os.path.isdir(os.path.join(root, n))}
    for folder, rel, line, target in library_includes(root, deps):
        if target.startswith(APP + "/"):
            faults.append(f"{rel}:{line}: a library includes a file of the executable {APP}")
            continue
        head = target.split("/", 1)[0]
        if "/" not in target or head not in tops:
            continue  # a header of another project, or of the folder itself
        to = owner_of(target, deps)
        if to is None:
            faults.append(f"{rel}:{line}: {folder} includes {target!r}, which is in no library")
        elif to != folder:
            used[folder].add(to)
            below = reach(deps, folder) | {folder}
            implements = to in interface and bool(deps[to] & below)
            if to not in below and not implements and to not in headers.get(folder, ()):
                faults.append(f"{rel}:{line}: {folder} includes {to}, which it does not link")
    loop = cycle(deps)
    if loop:
        faults.append(f"cycle in the linked libraries: {' -> '.join(loop)}")
    # A header-only library's include by its implementation is no arrow back.
    upward = {f: {t for t in ts if not (t in interface and deps[t] & (reach(deps, f) | {f}))}
              for f, ts in used.items()}
    loop = cycle(upward)
    if loop:
        faults.append(f"cycle in the library includes: {' -> '.join(loop)}")
    return faults, deps, used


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
    faults, deps, used = check(root) if os.path.isdir(os.path.join(root, APP)) else ([], {}, {})
    lib_faults, lib_deps, lib_used = check_libraries(root)
    faults += lib_faults
    if "--graph" in argv:
        for graph, graph_used in ((deps, used), (lib_deps, lib_used)):
            for name in sorted(graph):
                print(f"{name}: declared {' '.join(sorted(graph[name])) or '-'}; "
                      f"includes {' '.join(sorted(graph_used[name])) or '-'}")
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        print(f"include check: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
