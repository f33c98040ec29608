#!/usr/bin/env python3
"""Writes the lower-case table of model's lower_case from the Unicode Character Database.

    gen_lower.py UCD_DIR OUTPUT

UCD_DIR holds UnicodeData.txt, SpecialCasing.txt and DerivedCoreProperties.txt (Debian's
unicode-data installs them in /usr/share/unicode). OUTPUT is a C++ header for lower.cpp alone.

Each code point below the last one that has a mapping gets one packed value:
    bit 0     the lower-case form is more than one code point: the bits above index kSpecialForms
    bits 1..  otherwise the lower-case code point minus the code point itself
and every code point from there on lowers to itself. The full lower-case mappings are the simple
ones of UnicodeData.txt, replaced by the unconditional ones of SpecialCasing.txt. Of the conditional
mappings only the language-independent one is taken, final sigma, which lower.cpp applies from its
context, for which the table also lists the ranges of Cased and Case_Ignorable; the language-tagged
ones are left out, as a root locale does. Values are looked up in two stages (blocks of code points
that share their values are stored once), so the table stays a few kilobytes."""
import os
import re
import sys

SPECIAL = 1
SHIFT_VALUE = 1


def fail(message):
    sys.exit(f"gen_lower.py: {message}")


def data_lines(path):
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(text):
    return [int(part, 16) for part in text.split()]


def read_version(path):
    with open(path, encoding="utf-8") as fh:
        m = re.match(r"#\s*DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", fh.readline())
    if not m:
        fail(f"{path} does not name its Unicode version on its first line")
    return m.group(1)


def read_mappings(ucd):
    lower = {}
    for fields in data_lines(f"{ucd}/UnicodeData.txt"):
        if len(fields) != 15:
            fail(f"UnicodeData.txt: unexpected line {';'.join(fields)}")
        if fields[13]:
            lower[int(fields[0], 16)] = [int(fields[13], 16)]
    final_sigma = None
    for fields in data_lines(f"{ucd}/SpecialCasing.txt"):
        # code; lower; title; upper; [conditions;] with an empty last field from the final ";"
        if fields and fields[-1] == "":
            fields = fields[:-1]
        if len(fields) not in (4, 5):
            fail(f"SpecialCasing.txt: unexpected line {';'.join(fields)}")
        cp = code_points(fields[0])
        if len(cp) != 1:
            fail(f"SpecialCasing.txt: more than one code point in {fields[0]}")
        cp = cp[0]
        mapping = code_points(fields[1])
        if len(fields) == 4:
            lower[cp] = mapping
            continue
        conditions = fields[4].split()
        if re.fullmatch(r"[a-z]{2,3}(_[A-Za-z]+)?", conditions[0]):
            continue  # a language's own rule: not for the root locale
        if conditions != ["Final_Sigma"] or len(mapping) != 1 or final_sigma is not None:
            fail(f"SpecialCasing.txt: a context rule the lower-casing does not know: {';'.join(fields)}")
        final_sigma = (cp, mapping[0])
    if final_sigma is None:
        fail("SpecialCasing.txt holds no final-sigma rule")
    return lower, final_sigma


def read_properties(ucd, wanted):
    found = {name: [] for name in wanted}
    for fields in data_lines(f"{ucd}/DerivedCoreProperties.txt"):
        if len(fields) >= 2 and fields[1] in found:
            first, _, last = fields[0].partition("..")
            found[fields[1]].append((int(first, 16), int(last or first, 16)))
    for name, ranges in found.items():
        if not ranges:
            fail(f"DerivedCoreProperties.txt lists no {name}")
    return found


def utf8(cps):
    return "".join(map(chr, cps)).encode("utf-8")


def utf8_literal(cps):
    return '"' + "".join(f"\\x{b:02x}" for b in utf8(cps)) + '"'


def narrowest(values):
    top = max(values)
    for bits in (8, 16, 32):
        if top < 1 << bits:
            return f"std::uint{bits}_t"
    fail("value out of range")


def two_stage(values, shift):
    size = 1 << shift
    blocks = {}
    stage1 = []
    stage2 = []
    for start in range(0, len(values), size):
        block = tuple(values[start : start + size])
        if block not in blocks:
            blocks[block] = len(blocks)
            stage2.extend(block)
        stage1.append(blocks[block])
    return stage1, stage2


def width(type_name):
    return int(re.search(r"\d+", type_name).group()) // 8


def array(type_name, name, values, per_line=24):
    rows = [", ".join(str(v) for v in values[i : i + per_line]) for i in range(0, len(values), per_line)]
    body = ",\n    ".join(rows)
    return f"inline constexpr {type_name} {name}[{len(values)}] = {{\n    {body}}};\n"


def ranges(name, spans):
    merged = []
    for first, last in sorted(spans):
        if merged and first <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], last)
        else:
            merged.append([first, last])
    pairs = [f"{{0x{first:X}, 0x{last:X}}}" for first, last in merged]
    rows = ",\n    ".join(", ".join(pairs[i : i + 6]) for i in range(0, len(pairs), 6))
    return f"inline constexpr CodeRange {name}[{len(merged)}] = {{\n    {rows}}};\n", len(merged)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    ucd, output = sys.argv[1], sys.argv[2]
    version = read_version(f"{ucd}/DerivedCoreProperties.txt")
    lower, (sigma_from, sigma_to) = read_mappings(ucd)
    props = read_properties(ucd, ("Cased", "Case_Ignorable"))

    special = []
    packed = []
    for cp in range(max(lower) + 1):
        mapping = lower.get(cp, [cp])
        if len(mapping) == 1:
            packed.append((mapping[0] - cp) << SHIFT_VALUE)
        else:
            packed.append(len(special) << SHIFT_VALUE | SPECIAL)
            special.append(mapping)
    growth = max(-(-len(utf8(to)) // len(utf8([cp]))) for cp, to in [*lower.items(), (sigma_from, [sigma_to])])
    for cp in range(0x80):
        delta = 32 if ord("A") <= cp <= ord("Z") else 0
        if packed[cp] != delta << SHIFT_VALUE:
            fail(f"U+{cp:04X} lowers otherwise than ASCII does; lower.cpp's ASCII path relies on it")

    distinct = sorted(set(packed))
    index_of = {v: i for i, v in enumerate(distinct)}
    indexes = [index_of[v] for v in packed]

    best = None
    for shift in range(4, 11):
        stage1, stage2 = two_stage(indexes, shift)
        t1, t2 = narrowest(stage1), narrowest(stage2)
        size = len(stage1) * width(t1) + len(stage2) * width(t2)
        if best is None or size < best[0]:
            best = (size, shift, stage1, stage2, t1, t2)
    size, shift, stage1, stage2, t1, t2 = best
    cased, cased_count = ranges("kCasedRanges", props["Cased"])
    ignorable, ignorable_count = ranges("kCaseIgnorableRanges", props["Case_Ignorable"])
    total = size + 4 * len(distinct) + 8 * (cased_count + ignorable_count)

    specials = ",\n    ".join(utf8_literal(m) for m in special)
    text = f"""// Generated by core/src/model/gen_lower.py from the Unicode Character Database {version}; do not edit.
// {len(lower)} lower-case mappings, {len(special)} of them to more than one code point; {total} bytes of tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zunt::model::lower_table {{

inline constexpr std::string_view kUnicodeVersion = "{version}";

// A packed value: the low bit set means "see kSpecialForms[value >> kValueShift]", clear means
// "add value >> kValueShift to the code point".
inline constexpr std::int32_t kSpecial = {SPECIAL};
inline constexpr int kValueShift = {SHIFT_VALUE};
// Code points from here on lower to themselves.
inline constexpr char32_t kLimit = 0x{len(packed):X};
inline constexpr int kBlockShift = {shift};
// No lower-case form is longer than this many times the UTF-8 bytes of what it replaces.
inline constexpr std::size_t kMaxGrowth = {growth};

// The only context rule of the root locale: this capital lowers to the second letter at a word's end.
inline constexpr char32_t kSigma = 0x{sigma_from:04X};
inline constexpr char32_t kFinalSigma = 0x{sigma_to:04X};

{array(t1, "kStage1", stage1)}
{array(t2, "kStage2", stage2)}
{array("std::int32_t", "kValues", distinct, per_line=8)}
inline constexpr std::string_view kSpecialForms[{len(special)}] = {{
    {specials}}};

// Closed ranges of code points, in ascending order.
struct CodeRange {{
  char32_t first;
  char32_t last;
}};
{cased}
{ignorable}
}}  // namespace zunt::model::lower_table
"""
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output + ".tmp", "w", encoding="utf-8") as fh:
        fh.write(text)
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
