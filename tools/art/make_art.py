#!/usr/bin/env python3
"""Rebuilds the launcher's artwork: the window icon in five sizes, the title artwork and the click.

    /usr/bin/python3 tools/art/make_art.py [icons] [logo] [sound]

With no argument it rebuilds all three. It needs Debian's python3-pil, python3-numpy,
fonts-linuxlibertine, sox and lame (the system Python, where the Debian modules live). The output is
deterministic, so a rebuild that changes a committed file means the drawing code changed.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)


def main(argv):
    wanted = set(argv) or {"icons", "logo", "sound"}
    unknown = wanted - {"icons", "logo", "sound"}
    if unknown:
        print(f"unknown target(s): {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    if "icons" in wanted:
        import icons

        for path in icons.make_icons(os.path.join(ROOT, "res", "icons")):
            print(os.path.relpath(path, ROOT))
    if "logo" in wanted:
        import logo

        print(os.path.relpath(logo.make_logo(os.path.join(ROOT, "ui", "logo.png")), ROOT))
    if "sound" in wanted:
        import sound

        print(os.path.relpath(sound.make_click(os.path.join(ROOT, "ui", "jogar.mp3")), ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
