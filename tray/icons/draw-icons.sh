#!/bin/sh
# Draws the tray icons of the door controller, the popup notifier and the
# launcher as 16 x 16 pixel art and doubles them to 32 x 32, then packs the
# popup notifier's pair into popup.ico. The PNG and ICO files are
# committed; run this only after changing a drawing. Needs ImageMagick.
# Rectangles are "x0,y0 x1,y1" with both corners inclusive.
set -eu
cd "$(dirname "$0")"

draw() {  # name, then fill/rectangle pairs
  name=$1
  shift
  args=""
  while [ $# -gt 0 ]; do
    args="$args -fill '$1' -draw 'rectangle $2'"
    shift 2
  done
  eval convert -size 16x16 xc:none +antialias $args "png32:${name}16.png"
  convert "${name}16.png" -filter point -resize 32x32 "png32:${name}32.png"
}

# The door controller: a door in its frame, with the card reader beside it.
draw entravo \
  '#2f3b4c' '1,1 10,15' \
  '#c98a3d' '2,2 9,15' \
  '#a86c26' '3,3 8,7' \
  '#a86c26' '3,10 8,14' \
  '#f2d36b' '7,8 8,9' \
  '#1d2530' '12,5 15,11' \
  '#3ddc5a' '13,6 14,7' \
  '#8a9bb0' '13,9 14,10'

# The popup notifier: a message bubble announcing a member.
draw popup \
  '#1f5fa8' '0,1 15,11' \
  '#2f80d8' '1,2 14,10' \
  '#1f5fa8' '3,12 5,12' \
  '#1f5fa8' '3,13 4,13' \
  '#1f5fa8' '3,14 3,14' \
  '#ffffff' '7,3 8,6' \
  '#ffffff' '6,4 9,5' \
  '#ffffff' '5,8 10,8' \
  '#ffffff' '4,9 11,10'

# The workstation launcher: the product's V on its blue.
draw launcher \
  '#1f4e8c' '1,0 14,15' \
  '#1f4e8c' '0,1 15,14' \
  '#ffffff' '3,3 4,4' \
  '#ffffff' '11,3 12,4' \
  '#ffffff' '4,5 5,6' \
  '#ffffff' '10,5 11,6' \
  '#ffffff' '5,7 6,8' \
  '#ffffff' '9,7 10,8' \
  '#ffffff' '6,9 7,10' \
  '#ffffff' '8,9 9,10' \
  '#ffffff' '7,11 8,12'

convert popup16.png popup32.png popup.ico
