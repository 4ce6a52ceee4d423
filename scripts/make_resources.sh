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

# Icon: a shield on a rounded blue square, 32-bit with alpha. The small sizes are drawn at 48 px
# and scaled down (they also make the window's .ico); the large ones are drawn at their own size
# so the edges stay sharp. All of them go to the desktop's icon theme when installed.
shield='fill "rgb(20,102,210)" roundrectangle 1,1 46,46 9,9
    fill white polygon 24,7 39,13 37,31 24,41 11,31 9,13
    fill none stroke "rgb(20,102,210)" stroke-width 4 stroke-linecap round stroke-linejoin round
    polyline 16,24 22,30 32,18'
no_dates=(-define png:exclude-chunks=date,time)
mkdir -p icons
for s in 48 32 24 16; do
    convert -size 48x48 xc:none -draw "$shield" -resize ${s}x${s} "${no_dates[@]}" \
        PNG32:icons/vorn-guard-$s.png
done
for s in 64 128 256; do
    scale=$(awk -v s=$s 'BEGIN { print s / 48 }')
    convert -size ${s}x${s} xc:none -draw "scale $scale,$scale $shield" "${no_dates[@]}" \
        PNG32:icons/vorn-guard-$s.png
done
convert icons/vorn-guard-48.png icons/vorn-guard-32.png icons/vorn-guard-24.png \
    icons/vorn-guard-16.png vorn-guard.ico
