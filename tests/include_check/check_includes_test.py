#!/usr/bin/env python3
"""The include check on small trees: clean, undeclared include, cycles, rooms,
in the executable's concern folders and in the library folders below it."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-includes.py")
APP = "vpn/client/cmd/tessaline"


def make_tree(root, concerns, files, rooms=None):
    """concerns: {folder: deps}; files: {relative path under APP: text};
    rooms: {folder: [rooms, lowest first]}."""
    for name, deps in concerns.items():
        os.makedirs(os.path.join(root, APP, name), exist_ok=True)
        own = (rooms or {}).get(name)
        with open(os.path.join(root, APP, name, "CMakeLists.txt"), "w") as f:
            f.write(f"tessaline_concern({name}\n  DEPS {' '.join(deps)}  # linked too\n"
                    + (f"  ROOMS {' '.join(own)}\n" if own else "")
                    + f"  LINK Threads::Threads\n  SOURCES {name}.cpp)\n")
    for rel, text in files.items():
        path = os.path.join(root, APP, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def make_libraries(root, libs, files):
    """libs: {folder: (links, kind)}, kind "" or "INTERFACE", or a CMake text;
    files: {path under root: text}."""
    for folder, (links, kind) in libs.items():
        name = folder.replace("/", "_")
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w") as f:
            if kind == "INTERFACE":
                f.write(f"add_library(tessaline_{name} INTERFACE)\n")
            else:
                f.write(f"add_library(tessaline_{name} {name}.cpp)\n{kind}\n")
            f.write(f"add_library(tessaline::{name} ALIAS tessaline_{name})\n")
            if links:
                deps = " ".join(f"tessaline::{d.replace('/', '_')}" for d in links)
                f.write(f"target_link_libraries(tessaline_{name} PUBLIC {deps}\n  Threads::Threads)\n")
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def inc(path):
    return f'#include "{APP}/{path}"\n'


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return p.returncode, p.stderr


class IncludeCheck(unittest.TestCase):
    def check(self, concerns, files, rooms=None):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, concerns, files, rooms)
            return run(root)

    def test_declared_includes_pass(self):
        rc, err = self.check(
            {"common": [], "diag": ["common"], "ui": ["diag", "common"]},
            {"common/a.h": "", "diag/log.h": inc("common/a.h"),
             "diag/log.cpp": inc("diag/log.h") + "#include <vector>\n",
             "ui/ui.cpp": inc("diag/log.h") + inc("common/a.h"),
             "main.cpp": inc("ui/ui.h"), "process_entry.h": ""})
        self.assertEqual((rc, err), (0, ""))

    def test_faults_are_named_with_their_line(self):
        cases = [
            ("undeclared", {"common": [], "diag": []},
             {"diag/log.cpp": "// x\n" + inc("common/a.h")},
             f"{APP}/diag/log.cpp:2: diag includes common, not declared in its DEPS"),
            ("top-level file", {"diag": []},
             {"diag/log.cpp": inc("process_entry.h"), "process_entry.h": ""},
             "a concern includes a top-level file"),
            ("unknown folder", {"diag": []}, {"diag/log.cpp": inc("leak/x.h")},
             "includes 'leak', which is no concern folder"),
            ("include cycle", {"a": ["b"], "b": []},
             {"a/a.cpp": inc("b/b.h"), "b/b.cpp": inc("a/a.h")},
             "cycle in the includes: a -> b -> a"),
            ("declared cycle", {"a": ["b"], "b": ["c"], "c": ["a"]}, {},
             "cycle in the declared dependencies: a -> b -> c -> a"),
        ]
        for label, concerns, files, want in cases:
            with self.subTest(label):
                rc, err = self.check(concerns, files)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)

    def test_a_declared_folder_must_exist(self):
        rc, err = self.check({"diag": ["common"]}, {})
        self.assertEqual(rc, 1)
        self.assertIn("declares 'common', which is no concern folder", err)

    def test_rooms_include_their_concern_and_the_rooms_below(self):
        rc, err = self.check(
            {"common": [], "tunnel": ["common"]},
            {"tunnel/handle.h": inc("common/a.h"),
             "tunnel/native/native.h": inc("tunnel/handle.h"),
             "tunnel/bridge/bridge.cpp": inc("tunnel/native/native.h") + inc("common/a.h"),
             "tunnel/dispatch.cpp": inc("tunnel/bridge/bridge.h") + inc("tunnel/native/native.h")},
            {"tunnel": ["native", "bridge"]})
        self.assertEqual((rc, err), (0, ""))

    def test_rooms_faults(self):
        rooms = {"tunnel": ["native", "bridge"]}
        cases = [
            ("up a room", {"tunnel/native/native.cpp": "// x\n" + inc("tunnel/bridge/bridge.h")},
             f"{APP}/tunnel/native/native.cpp:2: room tunnel/native includes tunnel/bridge, "
             "which is not below it in ROOMS"),
            ("undeclared room of a file", {"tunnel/router/r.cpp": inc("tunnel/handle.h")},
             "tunnel/router is no room declared in tunnel's ROOMS"),
            ("undeclared room included", {"tunnel/dispatch.cpp": inc("tunnel/router/r.h")},
             "includes tunnel/router, no room declared in tunnel's ROOMS"),
        ]
        for label, files, want in cases:
            with self.subTest(label):
                rc, err = self.check({"tunnel": []}, files, rooms)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)


def lib_inc(path):
    return f'#include "{path}"\n'


# base <- platform/net <- platform/wire; platform/api declares what
# platform/host implements; platform/abi shares records without linking.
LIBS = {
    "base": ([], ""),
    "platform/api": (["platform/host"], "INTERFACE"),
    "platform/host": (["base"], ""),
    "platform/host/desk": (["platform/host"], ""),
    "platform/net": (["base", "platform/api"], ""),
    "platform/wire": (["platform/net"], ""),
    "platform/abi": ([], "set_property(TARGET tessaline_platform_abi PROPERTY "
                         "TESSALINE_HEADERS_FROM platform/api)"),
    "vpn/core/pkg/frame": (["base"], ""),
}
CLEAN = {
    "base/error.h": "#include <string>\n",
    "platform/api/socket.h": lib_inc("base/error.h"),
    "platform/host/socket.cpp": lib_inc("platform/api/socket.h") + lib_inc("base/error.h"),
    "platform/host/desk/window.cpp": lib_inc("platform/api/socket.h")
    + lib_inc("platform/host/socket.h"),
    "platform/net/stack.h": lib_inc("platform/api/socket.h") + '#include "nlohmann/json.hpp"\n',
    "platform/wire/wire.cpp": lib_inc("platform/net/stack.h") + lib_inc("base/error.h")
    + lib_inc("platform/wire/wire.h"),
    "platform/abi/abi.cpp": lib_inc("platform/api/socket.h"),
    "vpn/core/pkg/frame/frame.cpp": lib_inc("base/error.h"),
}


class LibraryIncludeCheck(unittest.TestCase):
    def check(self, libs, files):
        with tempfile.TemporaryDirectory() as root:
            make_libraries(root, libs, files)
            make_tree(root, {"diag": []}, {"diag/log.cpp": "", "host_port.h": ""})
            return run(root)

    def test_links_and_implemented_declarations_pass(self):
        rc, err = self.check(LIBS, CLEAN)
        self.assertEqual((rc, err), (0, ""))

    def test_hidden_edges_are_named_with_their_line(self):
        cases = [
            ("a library includes from the executable",
             {"vpn/core/pkg/frame/frame.cpp": "// x\n" + lib_inc(f"{APP}/host_port.h")},
             f"vpn/core/pkg/frame/frame.cpp:2: a library includes a file of the executable {APP}"),
            ("an arrow back up",
             {"platform/net/stack.cpp": lib_inc("platform/wire/wire.h")},
             "platform/net/stack.cpp:1: platform/net includes platform/wire, "
             "which it does not link"),
            ("a lower library into a nested one it does not link",
             {"base/error.cpp": lib_inc("platform/host/desk/window.h")},
             "base/error.cpp:1: base includes platform/host/desk, which it does not link"),
            ("a declaration taken by what does not reach its implementation",
             {"vpn/core/pkg/frame/frame.cpp": lib_inc("platform/api/socket.h")},
             "vpn/core/pkg/frame includes platform/api, which it does not link"),
            ("the testbed from a library",
             {"platform/wire/wire.cpp": lib_inc("testbed/node/node.h")},
             "platform/wire includes 'testbed/node/node.h', which is in no library"),
            ("a cycle of includes between linked libraries",
             {"platform/wire/wire.cpp": lib_inc("platform/net/stack.h"),
              "platform/net/stack.cpp": lib_inc("platform/wire/wire.h")},
             "cycle in the library includes: platform/net -> platform/wire -> platform/net"),
        ]
        for label, files, want in cases:
            with self.subTest(label):
                tree = dict(CLEAN, **files)
                tree.setdefault("testbed/node/node.h", "")
                rc, err = self.check(LIBS, tree)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)

    def test_a_cycle_of_links_fails(self):
        libs = dict(LIBS, base=(["platform/wire"], ""))
        rc, err = self.check(libs, CLEAN)
        self.assertEqual(rc, 1)
        self.assertIn("cycle in the linked libraries: base -> platform/wire -> platform/net -> base",
                      err)


if __name__ == "__main__":
    unittest.main()
