#!/usr/bin/env python3
"""Unpacks a WOFF 1.0 font into the plain TrueType/OpenType file it wraps.

The desktop start registers *.ttf files only, and some fonts are published
only as WOFF. A WOFF file is the same tables, each optionally zlib-compressed,
behind a different header: this undoes exactly that (standard library only).

Web subsets often drop the typographic family names (name IDs 16 and 17),
which leaves a weight such as SemiBold in a family of its own ("Poppins
SemiBold") that a stylesheet asking for 'Poppins' at weight 600 never finds.
--family and --style add those names back so that every weight joins one
family.

Usage: woff_to_ttf.py INPUT.woff OUTPUT.ttf [--family NAME --style NAME]
"""
import struct
import sys
import zlib


def woff_to_sfnt(data: bytes, family=None, style=None) -> bytes:
    (signature, flavor, _length, num_tables, _reserved, _total_sfnt,
     _major, _minor, _meta_off, _meta_len, _meta_orig, _priv_off, _priv_len) = struct.unpack(">4sIIHHIHHIIIII", data[:44])
    if signature != b"wOFF":
        raise ValueError("not a WOFF 1.0 file")
    entries = []
    for i in range(num_tables):
        tag, offset, comp_len, orig_len, table_sum = struct.unpack(">4sIIII", data[44 + 20 * i:64 + 20 * i])
        raw = data[offset:offset + comp_len]
        table = zlib.decompress(raw) if comp_len < orig_len else raw
        if len(table) != orig_len:
            raise ValueError(f"table {tag!r}: {len(table)} bytes, expected {orig_len}")
        entries.append((tag, table_sum, table))
    if family:
        entries = with_typographic_names(entries, family, style)
        num_tables = len(entries)

    # sfnt header with the binary-search fields, then the directory sorted by
    # tag, then every table padded to four bytes.
    entry_selector = max(n for n in range(16) if 2 ** n <= num_tables)
    search_range = 16 * 2 ** entry_selector
    header = struct.pack(">IHHHH", flavor, num_tables, search_range, entry_selector,
                         num_tables * 16 - search_range)
    offset = 12 + 16 * num_tables
    directory = b""
    body = b""
    for tag, table_sum, table in sorted(entries):
        directory += struct.pack(">4sIII", tag, table_sum, offset, len(table))
        padded = table + b"\0" * (-len(table) % 4)
        body += padded
        offset += len(padded)
    sfnt = header + directory + body
    return fix_head_checksum(sfnt) if family else sfnt


def checksum(data: bytes) -> int:
    data += b"\0" * (-len(data) % 4)
    return sum(struct.unpack(f">{len(data) // 4}I", data)) & 0xFFFFFFFF


def with_typographic_names(entries, family: str, style: str):
    """Adds Windows-platform name records 16 (family) and 17 (style)."""
    tables = {tag: (checksum_, table) for tag, checksum_, table in entries}
    name = tables[b"name"][1]
    fmt, count, string_offset = struct.unpack(">HHH", name[:6])
    records = []
    for i in range(count):
        platform, encoding, language, name_id, length, offset = struct.unpack(">6H", name[6 + 12 * i:18 + 12 * i])
        text = name[string_offset + offset:string_offset + offset + length]
        if (platform, name_id) not in ((3, 16), (3, 17)):
            records.append((platform, encoding, language, name_id, text))
    records.append((3, 1, 0x409, 16, family.encode("utf-16-be")))
    records.append((3, 1, 0x409, 17, style.encode("utf-16-be")))
    records.sort(key=lambda r: r[:4])
    storage = b""
    directory = b""
    for platform, encoding, language, name_id, text in records:
        directory += struct.pack(">6H", platform, encoding, language, name_id, len(text), len(storage))
        storage += text
    new_name = struct.pack(">HHH", 0, len(records), 6 + 12 * len(records)) + directory + storage
    return [(tag, checksum(new_name) if tag == b"name" else checksum_, new_name if tag == b"name" else table)
            for tag, (checksum_, table) in tables.items()]


def fix_head_checksum(sfnt: bytes) -> bytes:
    """Sets head.checkSumAdjustment so that the whole font sums to the magic value."""
    num_tables = struct.unpack(">H", sfnt[4:6])[0]
    for i in range(num_tables):
        tag, _c, offset, _l = struct.unpack(">4sIII", sfnt[12 + 16 * i:28 + 16 * i])
        if tag == b"head":
            zeroed = sfnt[:offset + 8] + b"\0\0\0\0" + sfnt[offset + 12:]
            adjustment = (0xB1B0AFBA - checksum(zeroed)) & 0xFFFFFFFF
            return zeroed[:offset + 8] + struct.pack(">I", adjustment) + zeroed[offset + 12:]
    return sfnt


def main() -> int:
    args = sys.argv[1:]
    family = style = None
    if "--family" in args:
        i = args.index("--family"); family = args[i + 1]; del args[i:i + 2]
    if "--style" in args:
        i = args.index("--style"); style = args[i + 1]; del args[i:i + 2]
    if len(args) != 2 or (family is None) != (style is None):
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0], "rb") as src:
        sfnt = woff_to_sfnt(src.read(), family, style)
    with open(args[1], "wb") as dst:
        dst.write(sfnt)
    return 0


if __name__ == "__main__":
    sys.exit(main())
