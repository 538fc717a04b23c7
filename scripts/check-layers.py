#!/usr/bin/env python3
"""Fails, naming file and line, when a source file includes what its layer
may not: the core's layers include only their own layer or the ones below
(system <- order <- image <- printer <- queue <- the jobs at tallyslip/'s
top), and nothing in the core includes Qt or the sign-in library; cli never
includes the sign-in library or Qt either. The desktop program's feature
folders point one way too: common <- printing <- settings, orders, live <-
main_window <- program <- gui/main.cpp; the three in the middle never
include each other.

Usage: scripts/check-layers.py [source-root]   (default: the repository)
"""
import pathlib
import re
import sys

CORE_LAYERS = ["system", "order", "image", "printer", "queue"]  # lowest first
JOBS = len(CORE_LAYERS)  # the files at tallyslip/'s top join the layers
# gui/'s feature folders and their rank: a folder includes only its own,
# and folders of a lower rank.
GUI_FOLDERS = {"common": 0, "printing": 1, "settings": 2, "orders": 2, "live": 2, "main_window": 3, "program": 4}
GUI_TOP = 5  # gui/main.cpp
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r"^Q[A-Za-z]*(/|$)")


def core_rank(path: str):
    """The layer rank of a core path such as tallyslip/image/png_io.hpp,
    or None when the path is not in the core."""
    parts = path.split("/")
    if parts[0] != "tallyslip" or len(parts) < 2:
        return None
    if len(parts) == 2:
        return JOBS
    return CORE_LAYERS.index(parts[1]) if parts[1] in CORE_LAYERS else JOBS


def gui_folder(path: str):
    """The feature folder of a gui path such as gui/live/relay_connection.cpp
    ("" for gui/'s top), or None when the path is not in gui/."""
    parts = path.split("/")
    if parts[0] != "gui" or len(parts) < 2:
        return None
    return parts[1] if len(parts) > 2 else ""


def gui_rank(folder: str):
    return GUI_TOP if folder == "" else GUI_FOLDERS.get(folder)


def gui_problem(rel: str, target: str):
    own, other = gui_folder(rel), gui_folder(target)
    if own is None or other is None or own == other:
        return None
    own_rank, other_rank = gui_rank(own), gui_rank(other)
    if own_rank is None:
        return f"is in gui/{own}/, which is no feature folder of the layer check"
    if other_rank is None:
        return f'includes "{target}" from gui/{other}/, which is no feature folder of the layer check'
    if other_rank >= own_rank:
        where = "gui/" + (own + "/" if own else "")
        return f'includes "{target}": {where} may include only lower feature folders'
    return None


def problems(root: pathlib.Path):
    for file in sorted(root.glob("**/*")):
        if file.suffix not in (".cpp", ".hpp", ".in") or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        top = rel.split("/")[0]
        if top not in ("tallyslip", "cli", "gui"):
            continue
        own = core_rank(rel)
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, target = m.groups()
            where = f"{rel}:{number}: "
            if top == "gui":
                if quote == '"':
                    complaint = gui_problem(rel, target)
                    if complaint:
                        yield where + complaint
                continue
            if quote == "<" and QT_HEADER.match(target):
                yield where + f"includes the Qt header <{target}>: {top}/ builds without Qt"
            elif quote == '"' and target.startswith("signin/"):
                yield where + f'includes "{target}": {top}/ never links the sign-in library'
            elif quote == '"' and top == "tallyslip" and target.split("/")[0] in ("cli", "gui"):
                yield where + f'includes "{target}": the core serves the programs, not the other way round'
            elif quote == '"' and own is not None:
                rank = core_rank(target)
                if rank is not None and rank > own:
                    yield where + (f'includes "{target}" from a higher layer '
                                   f"({layer_name(rank)} above {layer_name(own)})")


def layer_name(rank: int) -> str:
    return CORE_LAYERS[rank] if rank < JOBS else "the jobs"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = list(problems(root))
    for p in found:
        print(p, file=sys.stderr)
    if found:
        print(f"check-layers: {len(found)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
