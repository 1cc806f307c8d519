#!/usr/bin/env bash
# Helpers to run the launcher's real window on a virtual display, look at it and press its buttons.
# Sourced by scripts/demo.sh and by the end-to-end tests.

# Starts Xvfb on a free display number, which Xvfb picks itself (-displayfd), so that scripts started
# side by side never race for one; sets DISPLAY and CM_XVFB_PID.
cm_xvfb_start() {
  local dir i
  dir=$(mktemp -d)
  # -noreset: by default the server resets when its last client goes, and a launcher started right
  # after the previous one was stopped can meet the reset and fail with "cannot open the display".
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display" >/dev/null 2>&1 &
  CM_XVFB_PID=$!
  for i in $(seq 1 200); do
    [ -s "$dir/display" ] && break
    kill -0 "$CM_XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$dir/display" ]; then
    rm -rf "$dir"
    echo "no virtual display could be started" >&2
    return 1
  fi
  export DISPLAY=":$(cat "$dir/display")"
  rm -rf "$dir"
}

cm_xvfb_stop() {
  [ -n "${CM_XVFB_PID:-}" ] && kill "$CM_XVFB_PID" 2>/dev/null && wait "$CM_XVFB_PID" 2>/dev/null
  CM_XVFB_PID=""
}

# Waits up to $1 seconds for the launcher's window (titled "Cindermark") to be mapped; prints its id.
cm_wait_window() {
  local deadline=$((SECONDS + $1)) id
  while [ $SECONDS -lt "$deadline" ]; do
    id=$(xdotool search --onlyvisible --name '^Cindermark$' 2>/dev/null | head -n 1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds until window $1 shows the page rather than the bare background colour: the
# window is mapped when the page has loaded, a moment before it is painted.
cm_wait_painted() {
  local deadline=$((SECONDS + $2)) rgb
  while [ $SECONDS -lt "$deadline" ]; do
    rgb=$(cm_pixel "$1" 380 110)
    [ -n "$rgb" ] && [ "$rgb" != "14,11,9" ] && return 0
    sleep 0.1
  done
  return 1
}

# Saves a screenshot of the window $1 to the PNG file $2.
cm_screenshot() {
  timeout 20 xwd -silent -id "$1" | timeout 20 /usr/bin/convert xwd:- "$2"
}

# The colour of the pixel at x=$2, y=$3 of the window $1, as "r,g,b".
cm_pixel() {
  timeout 20 xwd -silent -id "$1" 2>/dev/null | timeout 20 /usr/bin/convert xwd:- -crop "1x1+$2+$3" -depth 8 txt:- 2>/dev/null |
    sed -n '2s/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

# Where the visible button of the footer sits: right-aligned in the button row. The page is laid out
# for 760 x 580: a logo about 415 px high, then 12 px of padding, the 14 px bar, 8 px, the text row,
# 8 px and the buttons; 22 px of padding at the right.
cm_button_xy() {
  echo "650 500"
}

# A point on Play's focus ring: 2 px wide, 3 px outside the button's right edge (738 px), level
# with the button's middle.
cm_focus_ring_xy() {
  echo "742 500"
}

# Clicks the button row's visible button in window $1.
cm_click_button() {
  local xy
  xy=$(cm_button_xy)
  # shellcheck disable=SC2086
  xdotool mousemove --window "$1" $xy click 1
}
