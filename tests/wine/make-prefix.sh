#!/bin/sh
# make-prefix.sh DIR REGFILE: a new Wine prefix in DIR for the tests, with
# the registry settings of REGFILE, once: the first start of Wine in a prefix
# takes several seconds, a copy of it some milliseconds. Made beside DIR and
# moved into place whole, so that a stopped build leaves no half prefix.
set -eu
dir=$1
reg=$2
rm -rf "$dir" "$dir.new"
mkdir -p "$dir.new"
export WINEPREFIX="$dir.new" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine's daemons keep the streams they were started with: /dev/null, so that
# they hold no pipe of the build's open.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1
wine regedit /S "$reg" </dev/null >/dev/null 2>&1
# Wine's own faces (fonts-wine: Tahoma for the captions, Marlett for the
# caption buttons, which are letters without it), where Wine looks for a
# Windows system's fonts: this Wine leaves the prefix's Fonts folder empty.
fonts=/usr/share/wine/fonts
if [ -d "$fonts" ]; then
  for face in "$fonts"/*; do ln -sf "$face" "$WINEPREFIX/drive_c/windows/Fonts/"; done
fi
# The server writes the registry out as it ends.
wineserver -k || true
wineserver -w
grep -q 'Wine\\\\Explorer\\\\Desktops' "$dir.new/user.reg" || {
  echo "make-prefix.sh: the registry of $dir.new lacks the desktop" >&2
  exit 1
}
mv "$dir.new" "$dir"
