#!/usr/bin/env bash
# Rebuilds the generated assets from their sources. Not part of the build:
# the results are committed, so that a build needs none of these sources.
#   tools/assets/make_assets.sh BUILD_DIR
# Needs: npm (registry access), python3, ImageMagick's convert, the Debian
# packages bootstrap-icons and fonts-open-sans, and veltra-render-svg built in
# BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build}
ASSETS=assets
HERE=tools/assets
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Icons: Bootstrap Icons as Debian ships them, the names the windows use.
for name in $(ls "$ASSETS/icons" | sed 's/\.svg$//'); do
  cp "/usr/share/bootstrap-icons/svg/$name.svg" "$ASSETS/icons/$name.svg"
done

# Fonts: Open Sans from Debian; Poppins from npm (WOFF only there) unpacked to TrueType.
for style in Regular Semibold Bold; do
  cp "/usr/share/fonts/truetype/open-sans/OpenSans-$style.ttf" "$ASSETS/fonts/"
done
(cd "$WORK" && npm pack --silent @fontsource/poppins@5.3.0 >/dev/null && tar xzf fontsource-poppins-5.3.0.tgz)
for weight in 400:Regular 600:SemiBold 700:Bold; do
  python3 "$HERE/woff_to_ttf.py" "$WORK/package/files/poppins-latin-${weight%%:*}-normal.woff" \
    "$ASSETS/fonts/Poppins-${weight##*:}.ttf" --family Poppins --style "${weight##*:}"
done

# Dotted world map from Natural Earth's land shapes (npm world-atlas).
mkdir -p "$WORK/atlas"
(cd "$WORK/atlas" && npm pack --silent world-atlas@2.0.2 >/dev/null && tar xzf world-atlas-2.0.2.tgz)
python3 "$HERE/world_map_dots.py" "$WORK/atlas/package/land-110m.json" "$ASSETS/world-map-dots.png"
python3 "$HERE/world_map_dots.py" "$WORK/atlas/package/land-110m.json" "$ASSETS/world-map-dots@2x.png" --scale 2

# Application icon: the square mark at the usual sizes in one .ico.
sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do
  "$BUILD_DIR/tools/gallery/veltra-render-svg" "$HERE/logo-icon.svg" "$WORK/icon-$s.png" "$s" "$s"
done
convert $(for s in "${sizes[@]}"; do echo "$WORK/icon-$s.png"; done) "$ASSETS/logo.ico"
echo "assets rebuilt"
