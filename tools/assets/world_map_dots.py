#!/usr/bin/env python3
"""Draws the dotted world map behind the sign-in windows.

Reads a TopoJSON land layer (Natural Earth's public-domain 1:110m land, as
published in the npm package world-atlas: land-110m.json), projects it
equirectangularly, and puts a soft round dot on every grid point that falls
on land. Writes an RGBA PNG with a transparent background (standard library
only). --scale 2 draws the same picture at twice the pixels for high-density
screens.

Usage: world_map_dots.py LAND.json OUTPUT.png [--scale N]
"""
import json
import struct
import sys
import zlib

WIDTH = 760            # interface pixels
NORTH, SOUTH = 84.0, -58.0   # Antarctica left out
SPACING = 9.0          # distance between dots
RADIUS = 1.9           # dot radius
COLOUR = (0x9f, 0xb8, 0xc4)  # cool grey with a hint of the primary teal
ALPHA = 0.55


def decode_rings(topology):
    """Land polygons as lists of rings of (longitude, latitude)."""
    sx, sy = topology["transform"]["scale"]
    tx, ty = topology["transform"]["translate"]
    arcs = []
    for arc in topology["arcs"]:
        x = y = 0
        points = []
        for dx, dy in arc:
            x += dx
            y += dy
            points.append((x * sx + tx, y * sy + ty))
        arcs.append(points)

    def ring(indexes):
        points = []
        for index in indexes:
            part = arcs[index] if index >= 0 else arcs[~index][::-1]
            points.extend(part if not points else part[1:])
        return points

    def unwrapped(points):
        # Rings that cross the antimeridian jump from +180 to -180: keep them
        # continuous (longitudes beyond +-180) so they do not span the map.
        out = [points[0]]
        shift = 0.0
        for (x0, _), (x1, y1) in zip(points, points[1:]):
            if x1 - x0 > 180:
                shift -= 360
            elif x0 - x1 > 180:
                shift += 360
            out.append((x1 + shift, y1))
        return out

    rings = []
    for geometry in topology["objects"]["land"]["geometries"]:
        polygons = geometry["arcs"] if geometry["type"] == "MultiPolygon" else [geometry["arcs"]]
        for polygon in polygons:
            rings.extend(unwrapped(ring(r)) for r in polygon)
    return rings


def on_land(rings, boxes, lon, lat):
    inside = False
    for points, (x0, y0, x1, y1) in zip(rings, boxes):
        if not (x0 <= lon <= x1 and y0 <= lat <= y1):
            continue
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > lat) != (yj > lat) and lon < (xj - xi) * (lat - yi) / (yj - yi) + xi:
                inside = not inside
            j = i
    return inside


def write_png(path, width, height, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        out.write(chunk(b"IEND", b""))


def main():
    args = sys.argv[1:]
    scale = 1
    if "--scale" in args:
        i = args.index("--scale")
        scale = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0]) as source:
        rings = decode_rings(json.load(source))
    boxes = [(min(p[0] for p in r), min(p[1] for p in r), max(p[0] for p in r), max(p[1] for p in r)) for r in rings]

    height = round(WIDTH * (NORTH - SOUTH) / 360.0)
    w, h = WIDTH * scale, height * scale
    rgba = bytearray(w * h * 4)
    samples = 4  # per axis, for smooth dot edges
    r = RADIUS * scale
    y = SPACING / 2
    while y < height:
        x = SPACING / 2
        while x < WIDTH:
            lon = x / WIDTH * 360.0 - 180.0
            lat = NORTH - y / height * (NORTH - SOUTH)
            if any(on_land(rings, boxes, lon + turn, lat) for turn in (0, 360, -360)):
                cx, cy = x * scale, y * scale
                for py in range(int(cy - r) - 1, int(cy + r) + 2):
                    for px in range(int(cx - r) - 1, int(cx + r) + 2):
                        if not (0 <= px < w and 0 <= py < h):
                            continue
                        hits = sum(1 for sy in range(samples) for sx in range(samples)
                                   if (px + (sx + 0.5) / samples - cx) ** 2 + (py + (sy + 0.5) / samples - cy) ** 2 <= r * r)
                        if hits:
                            o = (py * w + px) * 4
                            rgba[o:o + 3] = bytes(COLOUR)
                            rgba[o + 3] = max(rgba[o + 3], round(255 * ALPHA * hits / samples ** 2))
            x += SPACING
        y += SPACING
    write_png(args[1], w, h, rgba)
    return 0


if __name__ == "__main__":
    sys.exit(main())
