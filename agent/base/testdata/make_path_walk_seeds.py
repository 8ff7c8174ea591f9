#!/usr/bin/python3
"""Writes the seeds of path_walk_fuzz (see the target for the format)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "fuzz", "path_walk_fuzz")

COMPONENTS = ["r", "a", "b", "t", "base", "d", "f", "x", "y", "l", "m", "..", ".", ""]
NAMES = ["x", "y", "l", "m", "d", "f"]
# The fixture's directories, in the order the target makes them.
DIRS = ["/", "/r", "/r/d", "/a", "/a/d", "/b", "/b/d", "/base", "/base/d", "/t"]
OWNERS = {"root": 0, "A": 1, "B": 2}
WALKS = {"dir": 0, "entry": 1, "below": 2, "entry_below": 3, "follows": 4, "remove": 5}
BASES = {"/base": 0, "/a": 1, "/t": 2, "/r": 3}


def path(text):
    absolute = text.startswith("/")
    parts = text.strip("/").split("/") if text.strip("/") else []
    return bytes([(0x80 if absolute else 0) | len(parts)] + [COMPONENTS.index(p) for p in parts])


def entry(kind, where, owner="root", target=None):
    parent, name = where.rsplit("/", 1)
    pick = NAMES.index(name) + 16 * OWNERS[owner]
    out = bytes([kind << 5, DIRS.index(parent or "/"), pick])
    return out + (path(target) if kind == 2 else b"")


def link(where, target, owner="root"):
    return entry(2, where, owner, target)


def walk(kind, text, actor="root", base="/base", last_may_be_link=True, create=False,
         leaf_protected=False, parent_may_be_link=True, rule=0, name_pick=0):
    flags = ((1 if last_may_be_link else 0) | (2 if create else 0) | (4 if leaf_protected else 0) |
             (8 if parent_may_be_link else 0) | rule << 4)
    if kind == "follows":
        flags = (rule << 4) | name_pick
    who = OWNERS[actor] | BASES[base] << 2
    return bytes([0x60 | WALKS[kind], flags, who]) + path(text)


def follows(directory, name, actor="root", rule=2):
    # flags: rule bits 4-5, the name by flags % 6; who: the actor, the directory in bits 2-7
    for flags in range(256):
        if (flags >> 4) & 3 == rule and flags % 6 == NAMES.index(name):
            break
    who = OWNERS[actor] | DIRS.index(directory) << 2
    return bytes([0x60 | WALKS["follows"], flags, who])


SEEDS = {
    # A user's link in the user's own directory to the user's directory.
    "user_link_to_own_directory": link("/a/m", "d", "A") + walk("dir", "/a/m") +
    walk("entry", "/a/m", leaf_protected=True) + walk("dir", "/a/m/..", actor="A"),
    # A link planted in the shared directory to root's: never followed.
    "planted_in_shared": link("/t/x", "/r/d", "B") + walk("dir", "/t/x") +
    walk("dir", "/t/x", actor="B") + walk("dir", "/t/x", actor="A"),
    # Root's links below a base: not for the agent, followed for a user.
    "below_base": link("/base/l", "d") + link("/base/x", "/a", "A") +
    walk("below", "l") + walk("below", "l", actor="A", base="/base") +
    walk("entry_below", "l/f") + walk("entry_below", "x/f", actor="A") +
    walk("below", "../r") + walk("entry_below", "/f") + walk("below", "d", rule=2),
    # Leaf links: the entry is the link unless the rule follows it.
    "leaf_links": link("/r/l", "f") + link("/a/l", "f", "A") + link("/b/l", "/b/d/../f", "B") +
    walk("entry", "/r/l", leaf_protected=True) + walk("entry", "/a/l", leaf_protected=True) +
    walk("entry", "/b/l", leaf_protected=True) + walk("entry", "/b/l") +
    walk("entry", "l", leaf_protected=True),
    # Directories made on the way, by the agent and by a user in the shared one.
    "create": walk("dir", "/t/x/y", actor="A", create=True) +
    walk("dir", "/base/x/y/../m", create=True) + walk("dir", "/r/x", actor="B", create=True) +
    walk("entry", "/t/m/d/f", actor="B", create=True) +
    walk("below", "x/y", base="/t", create=True) +
    walk("below", "r/base/t/l", actor="A", base="/a", create=True),
    # Deletion: through no linked directory, a link removed itself.
    "remove": link("/r/l", "/base") + link("/base/x", "f") + walk("remove", "/base/f") +
    walk("remove", "/r/l/d") + walk("remove", "/base/x") + walk("remove", "/base/d") +
    walk("remove", "/base/y"),
    # Loops and long ways.
    "loops": link("/r/l", "l") + link("/r/x", "y") + link("/r/y", "x") + walk("dir", "/r/l") +
    walk("entry", "/r/x", leaf_protected=True) + walk("dir", "r/./d/../../a/d/"),
    # A listing's links.
    "follows_link": link("/a/l", "d", "A") + link("/r/l", "/b", "root") +
    follows("/r", "l") + follows("/a", "l", actor="root") + follows("/base", "l", actor="A"),
    "nothing": b"",
}

def main():
    os.makedirs(OUT, exist_ok=True)
    for name, content in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
