#!/usr/bin/env python3
"""Writes the emoji picker's compiled-in tables from EmojiOne's index.

Usage: gen-emoji-tables.py EMOJIONE_INDEX_JSON EMOJI_TEST_TXT OUTPUT_INC

EMOJIONE_INDEX_JSON is the index of EmojiOne's emoji that Debian's ruby-gemojione ships
(config/index.json): each emoji with its code points, its EmojiOne shortname and its
category (people, nature, food, activity, travel, objects, symbols, flags). Only that
data is read. EMOJI_TEST_TXT is Unicode's emoji-test.txt (Debian's unicode-data); it
gives the emoji versions and the order in which the standard shows the emoji.

The picker's lists:
- the emoji of Unicode 9.0 and before, each code point of a row at most that new;
- single code points, written bare (no U+FE0F, no U+200D), and only these sequences:
  the keycaps, the regional-indicator pairs of the flags, the two joined pairs
  eye-in-speech-bubble and rainbow flag (written without their joiner), and skin tones
  for the fourteen sports people of TONE_BASES only, in the activity list, each base
  directly followed by its tones 1 to 5;
- a few rows named or placed as the picker shows them (RENAMES, MOVES);
- in each list, its FIRST and LAST rows at its two ends, the keycaps of the symbols
  from KEYCAP_POSITION on, the flags by region code, and every other row in the order
  of Unicode's emoji-test.txt.
"""
import json
import re
import sys

CATEGORIES = ["people", "nature", "food", "activity", "travel", "objects", "symbols", "flags"]
NEWEST = (3, 0)  # emoji version 3.0 is Unicode 9.0
VARIATION_SELECTOR = 0xFE0F
JOINER = 0x200D
KEYCAP = 0x20E3
REGIONAL_A, REGIONAL_Z = 0x1F1E6, 0x1F1FF
SKIN_TONES = range(0x1F3FB, 0x1F400)

# The picker's names where EmojiOne's index of 3.3 has newer ones (the rainbow flag is
# an alias there).
RENAMES = {":gay_pride_flag:": ":rainbow_flag:", ":large_blue_circle:": ":blue_circle:", ":ten:": ":keycap_ten:"}
# Rows in another list than the index files them under: the rainbow flag with the other
# flags of objects; the musical score with the musical notes, the collision symbol with
# the anger symbol and the speech balloons among the symbols.
MOVES = {":rainbow_flag:": "objects", ":musical_score:": "symbols", ":boom:": "symbols"}
JOINED_PAIRS = {":eye_in_speech_bubble:", ":rainbow_flag:"}
TONE_BASES = [":horse_racing:", ":surfer:", ":rowboat:", ":swimmer:", ":basketball_player:", ":lifter:",
              ":bicyclist:", ":mountain_bicyclist:", ":cartwheel:", ":wrestlers:", ":water_polo:", ":handball:",
              ":juggling:", ":bath:"]
FIRST = {
    "people": [":grinning:", ":grin:", ":joy:"],
    "nature": [":see_no_evil:", ":hear_no_evil:", ":speak_no_evil:"],
    "food": [":grapes:", ":melon:", ":watermelon:"],
    "activity": [":space_invader:", ":levitate:", ":fencer:"],
    "travel": [":race_car:", ":motorcycle:", ":japan:"],
    "objects": [":skull_crossbones:", ":love_letter:", ":bomb:"],
    "symbols": [":eye_in_speech_bubble:", ":cupid:", ":heart:"],
    "flags": [],
}
LAST = {
    "people": [":ring:", ":closed_umbrella:", ":briefcase:"],
    "nature": [":sparkles:", ":tanabata_tree:", ":bamboo:"],
    "food": [":fork_knife_plate:", ":fork_and_knife:", ":spoon:"],
    "activity": [":drum:", ":clapper:", ":bow_and_arrow:"],
    "travel": [":sparkler:", ":rice_scene:", ":checkered_flag:"],
    "objects": [":flag_black:", ":flag_white:", ":rainbow_flag:"],
    "symbols": [":black_circle:", ":red_circle:", ":blue_circle:"],
    "flags": [],
}
KEYCAPS = [":hash:", ":asterisk:", ":zero:", ":one:", ":two:", ":three:", ":four:", ":five:", ":six:", ":seven:",
           ":eight:", ":nine:", ":keycap_ten:"]
KEYCAP_POSITION = 201  # of the symbols, counted from 1

LINE = re.compile(r"^([0-9A-F ]+?)\s*;\s*([a-z-]+)\s*#\s*\S+\s+E(\d+)\.(\d+)\s")


def bare(points):
    return tuple(p for p in points if p not in (VARIATION_SELECTOR, JOINER))


def read_unicode(path):
    """The standard's order of every emoji (by its bare code points) and the version of
    each single code point."""
    order, versions = {}, {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            m = LINE.match(raw)
            if not m:
                continue
            points = bare(int(p, 16) for p in m.group(1).split())
            order.setdefault(points, len(order))
            if len(points) == 1:
                versions.setdefault(points[0], (int(m.group(3)), int(m.group(4))))
    return order, versions


def fail(message):
    sys.exit("gen-emoji-tables: " + message)


def read_rows(index_path, order, versions):
    with open(index_path, encoding="utf-8") as f:
        index = json.load(f)
    rows = {c: [] for c in CATEGORIES}
    tones = {}
    for entry in index.values():
        code = RENAMES.get(entry["shortname"], entry["shortname"])
        points = bare(int(p, 16) for p in entry["unicode"].split("-"))
        category = MOVES.get(code, entry["category"])
        if any(versions.get(p, (0, 0)) > NEWEST for p in points):
            continue
        if len(points) == 2 and points[1] in SKIN_TONES:
            base = code.rsplit("_tone", 1)[0] + ":"
            if base in TONE_BASES:
                tones.setdefault(base, []).append((points[1], "".join(map(chr, points)), code))
            continue
        if category not in rows:
            continue  # the skin-tone modifiers on their own
        keycap = len(points) == 2 and points[1] == KEYCAP
        flag = category == "flags" and len(points) == 2 and all(REGIONAL_A <= p <= REGIONAL_Z for p in points)
        if len(points) > 1 and not (keycap or flag or code in JOINED_PAIRS):
            continue  # joined sequences: families, couples
        if category == "flags" and not flag:
            fail("a flag that is no region: " + code)
        rows[category].append((order.get(points, len(order)), points, "".join(map(chr, points)), code))

    tables = {}
    for category in CATEGORIES:
        by_code = {row[3]: row for row in rows[category]}
        for code in FIRST[category] + LAST[category]:
            if code not in by_code:
                fail("%s is not among the %s" % (code, category))
        pinned = set(FIRST[category] + LAST[category])
        if category == "symbols":
            pinned |= set(KEYCAPS)
        if category == "flags":
            middle = sorted(rows[category], key=lambda row: row[3])
        else:
            middle = sorted((row for row in rows[category] if row[3] not in pinned), key=lambda row: (row[0], row[1]))
        listed = [by_code[c] for c in FIRST[category]] + middle + [by_code[c] for c in LAST[category]]
        if category == "symbols":
            missing = [c for c in KEYCAPS if c not in by_code]
            if missing:
                fail("keycaps missing: " + " ".join(missing))
            at = KEYCAP_POSITION - 1
            listed[at:at] = [by_code[c] for c in KEYCAPS]
        table = []
        for row in listed:
            table.append((row[2], row[3]))
            for _, glyph, code in sorted(tones.get(row[3], [])):
                if category != "activity":
                    fail("skin tones outside the activities: " + code)
                table.append((glyph, code))
        tables[category] = table

    seen_glyphs, seen_codes = set(), set()
    for category in CATEGORIES:
        for glyph, code in tables[category]:
            if glyph in seen_glyphs or code in seen_codes:
                fail("%s (%s) occurs twice" % (code, category))
            seen_glyphs.add(glyph)
            seen_codes.add(code)
    return tables


def c_string(text):
    return '"' + "".join("\\x%02x" % b for b in text.encode("utf-8")) + '"'


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    order, versions = read_unicode(sys.argv[2])
    tables = read_rows(sys.argv[1], order, versions)
    out = ["// Generated by tools/gen-emoji-tables.py from EmojiOne's index; do not edit.", ""]
    for category in CATEGORIES:
        out.append("const EmojiRow %sRows[] = {" % category)
        for glyph, code in tables[category]:
            out.append("    {%s, \"%s\"}," % (c_string(glyph), code))
        out.append("};")
        out.append("")
    text = "\n".join(out)
    try:
        with open(sys.argv[3], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
