#!/usr/bin/env python3
"""Writes the emoji picker's compiled-in tables from Unicode's emoji-test.txt.

Usage: gen-emoji-tables.py EMOJI_TEST_TXT OUTPUT_INC

Takes the emoji of Unicode 9.0 and before (emoji version 3.0 and before), written
with their bare code points: no variation selector U+FE0F, no joined (U+200D)
sequences. Each row gets a shortcode made from its Unicode name (":grinning_face:");
flags get ":flag_" and their region code, keycaps the name of their key (":hash:",
":one:"). Groups map onto the picker's categories; people doing sports are
activities.

Skin tones: the picker offers them for the sports people of TONE_BASES only, each base
directly followed by the tone variants the data holds for it, light to dark, named
after the base with "_tone1" to "_tone5" (":horse_racing_tone1:"). No other emoji
gets tone variants.
"""
import re
import sys
import unicodedata

NEWEST = (3, 0)
CATEGORIES = ["people", "nature", "food", "activity", "travel", "objects", "symbols", "flags"]
GROUPS = {
    "Smileys & Emotion": "people",
    "People & Body": "people",
    "Animals & Nature": "nature",
    "Food & Drink": "food",
    "Activities": "activity",
    "Travel & Places": "travel",
    "Objects": "objects",
    "Symbols": "symbols",
    "Flags": "flags",
}
KEYCAPS = {"#": "hash", "*": "asterisk", "0": "zero", "1": "one", "2": "two", "3": "three", "4": "four",
           "5": "five", "6": "six", "7": "seven", "8": "eight", "9": "nine", "10": "keycap_ten"}
SKIN_TONES = set(range(0x1F3FB, 0x1F400))
# The emoji with tone variants in the picker, in the data's order: horse racing, surfing,
# rowing, swimming, bouncing a ball, lifting weights, biking, mountain biking,
# cartwheeling, wrestling, water polo, handball, juggling and taking a bath.
TONE_BASES = [0x1F3C7, 0x1F3C4, 0x1F6A3, 0x1F3CA, 0x26F9, 0x1F3CB, 0x1F6B4, 0x1F6B5, 0x1F938, 0x1F93C, 0x1F93D,
              0x1F93E, 0x1F939, 0x1F6C0]
REGIONAL_A = 0x1F1E6

LINE = re.compile(r"^([0-9A-F ]+?)\s*;\s*([a-z-]+)\s*#\s*\S+\s+E(\d+)\.(\d+)\s+(.*)$")


def shortcode(name, points):
    if len(points) == 2 and all(REGIONAL_A <= p <= REGIONAL_A + 25 for p in points):
        return ":flag_" + "".join(chr(ord("a") + p - REGIONAL_A) for p in points) + ":"
    if name.startswith("keycap: "):
        return ":" + KEYCAPS[name[len("keycap: "):]] + ":"
    plain = unicodedata.normalize("NFKD", name).encode("ascii", "ignore").decode("ascii").lower()
    plain = plain.replace("&", " and ")
    return ":" + re.sub(r"[^a-z0-9]+", "_", plain).strip("_") + ":"


def read_rows(path):
    rows = {c: [] for c in CATEGORIES}
    seen_glyphs, seen_codes = set(), set()
    base_codes = {}
    group = subgroup = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("# group:"):
                group = line.split(":", 1)[1].strip()
                continue
            if line.startswith("# subgroup:"):
                subgroup = line.split(":", 1)[1].strip()
                continue
            m = LINE.match(line)
            if not m or group not in GROUPS:
                continue
            points, status, major, minor, name = m.groups()
            if status != "fully-qualified" or (int(major), int(minor)) > NEWEST:
                continue
            cps = [int(p, 16) for p in points.split()]
            if 0x200D in cps or any(0xE0000 <= p <= 0xE007F for p in cps):
                continue
            cps = [p for p in cps if p != 0xFE0F]
            category = GROUPS[group]
            if SKIN_TONES.intersection(cps):
                # Only a base of the list, with one tone right after it.
                if len(cps) != 2 or cps[0] not in base_codes or cps[1] not in SKIN_TONES:
                    continue
                category = "activity"
                code = base_codes[cps[0]][:-1] + "_tone%d:" % (cps[1] - 0x1F3FA)
            else:
                if subgroup == "person-sport" or (len(cps) == 1 and cps[0] in TONE_BASES):
                    category = "activity"
                code = shortcode(name, cps)
                if len(cps) == 1 and cps[0] in TONE_BASES:
                    base_codes[cps[0]] = code
            regional = len(cps) == 2 and all(REGIONAL_A <= p <= REGIONAL_A + 25 for p in cps)
            if category == "flags" and not regional:
                category = "objects"
            glyph = "".join(chr(p) for p in cps)
            if glyph in seen_glyphs:
                continue
            if code in seen_codes:
                sys.exit("duplicate shortcode %s (%s)" % (code, name))
            seen_glyphs.add(glyph)
            seen_codes.add(code)
            rows[category].append((glyph, code))
    rows["flags"].sort(key=lambda row: row[1])
    return rows


def c_string(text):
    return '"' + "".join("\\x%02x" % b for b in text.encode("utf-8")) + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rows = read_rows(sys.argv[1])
    out = ["// Generated by tools/gen-emoji-tables.py from " + sys.argv[1] + "; do not edit.", ""]
    for category in CATEGORIES:
        if not rows[category]:
            sys.exit("no emoji for " + category)
        out.append("const EmojiRow %sRows[] = {" % category)
        for glyph, code in rows[category]:
            out.append("    {%s, \"%s\"}," % (c_string(glyph), code))
        out.append("};")
        out.append("")
    text = "\n".join(out)
    try:
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
