#!/bin/sh
# The packaged launcher lives in a folder that players can't write to, so its game folder is the
# player's own. A "-pasta" given on the command line comes later and wins.
dados="${XDG_DATA_HOME:-$HOME/.local/share}/cindermark/jogo"
mkdir -p "$dados" || exit 1
exec /usr/lib/cindermark/CindermarkLauncher -pasta "$dados" "$@"
