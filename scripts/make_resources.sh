#!/usr/bin/env bash
# Draws the window's images (banner, footer band, icon) into resources/. Needs ImageMagick and
# fonts-wqy-microhei. The results are committed; run this only to change them.
set -euo pipefail
cd "$(dirname "$0")/../resources"
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc

# Banner: a blue gradient with the title in white.
convert -size 471x72 gradient:'rgb(12,70,170)-rgb(36,128,235)' -rotate 0 \
    -font "$font" -fill white -pointsize 26 -gravity west -annotate +86+0 'VORN 定时自动守护进程工具' \
    -fill 'rgba(255,255,255,0.9)' -draw 'roundrectangle 22,14 66,58 8,8' \
    -fill 'rgb(20,102,210)' -draw 'polygon 44,20 60,28 57,46 44,54 31,46 28,28' \
    -fill white -draw 'polyline 37,37 42,43 52,31' \
    +dither -colors 64 banner.gif

# Footer: one solid colour.
convert -size 471x26 xc:'rgb(20,102,210)' footer.gif

# Icon: a shield on a rounded blue square, 48/32/24/16 px, 32-bit with alpha.
for s in 48 32 24 16; do
    convert -size 48x48 xc:none \
        -fill 'rgb(20,102,210)' -draw 'roundrectangle 1,1 46,46 9,9' \
        -fill white -draw 'polygon 24,7 39,13 37,31 24,41 11,31 9,13' \
        -fill 'rgb(20,102,210)' -stroke 'rgb(20,102,210)' -strokewidth 4 -draw 'polyline 16,24 22,30 32,18' \
        -resize ${s}x${s} PNG32:/tmp/vorn-icon-$s.png
done
convert /tmp/vorn-icon-48.png /tmp/vorn-icon-32.png /tmp/vorn-icon-24.png /tmp/vorn-icon-16.png vorn-guard.ico
cp /tmp/vorn-icon-48.png vorn-guard-48.png
rm -f /tmp/vorn-icon-*.png
