#!/usr/bin/env bash
# Where the bytes of a linked library go: reads the GNU ld or gold link map that the build writes
# beside it (<library>.map, -Wl,-Map) and sums the input sections the linker kept, per archive
# and per kind: code, read-only data, data that holds pointers (relocated at load), unwind
# tables. Sections that --gc-sections dropped are not counted; the dynamic relocations, symbol
# tables and headers are the linker's own (the "linker" row).
#
#   scripts/size-map.sh build-cross-arm64/libtalvixid-sdk.so.map
set -euo pipefail
(($# == 1)) || { echo "usage: $0 LIBRARY.map" >&2; exit 2; }
[ -f "$1" ] || { echo "size-map: no map $1" >&2; exit 2; }

awk '
  function hex(s,   i, c, v) {
    v = 0
    for (i = 3; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  # Only the memory map: the list of discarded sections above it names what was dropped.
  /^Linker script and memory map/ { in_map = 1; next }
  !in_map { next }
  # An output section: its name starts the line; the input sections below are indented.
  /^\.[^ ]/ { output = $1; pending = ""; next }
  # An input section whose name is too long for its line: address, size and file follow.
  /^ \.[^ ]+$/ { pending = $1; next }
  {
    if (pending != "" && $1 ~ /^0x/) { line = pending " " $0; pending = "" } else line = $0
    n = split(line, f, " ")
    if (n < 4 || f[1] !~ /^\./ || f[2] !~ /^0x/ || f[3] !~ /^0x/) next
    size = hex(f[3])
    if (size == 0) next
    file = f[4]
    for (i = 5; i <= n; i++) file = file " " f[i]
    # What the linker makes itself it files under the first input: its own row.
    if (output ~ /^\.(rela|rel\.|dyn|gnu\.|got|plt|eh_frame_hdr|hash|note|interp)/) owner = "linker"
    else if (match(file, /[^\/]*\.a\(/)) owner = substr(file, RSTART, RLENGTH - 1)
    else if (file ~ /CMakeFiles\//) owner = "own code"
    # Under link-time optimisation the C code of the dependencies arrives as the partitions of one
    # unit: their archives then show only their assembler.
    else if (file ~ /\.ltrans[0-9]*\.ltrans\.o$/) owner = "C of the archives (LTO)"
    else owner = "crt files"
    if (output == ".text" || output ~ /^\.(init|fini|plt)/) kind = "code"
    else if (output ~ /^\.rodata/) kind = "rodata"
    else if (output ~ /^\.(data\.rel\.ro|init_array|fini_array|data)$/) kind = "data"
    else if (output ~ /^\.(eh_frame|ARM\.ex)/) kind = "unwind"
    else if (output ~ /^\.rel/) kind = "relocs"
    else if (output ~ /^\.(tbss|bss)$/) next
    else kind = "other"
    bytes[owner, kind] += size
    total[owner] += size
    kinds[kind] += size
    all += size
  }
  END {
    printf "%-26s %9s %9s %9s %9s %9s %9s %9s\n", "archive", "code", "rodata", "data", "unwind", \
      "relocs", "other", "total"
    n = 0
    for (o in total) names[++n] = o
    # largest first
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (total[names[j]] > total[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
    for (i = 1; i <= n; i++) {
      o = names[i]
      printf "%-26s %9d %9d %9d %9d %9d %9d %9d\n", o, bytes[o, "code"], bytes[o, "rodata"], \
        bytes[o, "data"], bytes[o, "unwind"], bytes[o, "relocs"], bytes[o, "other"], total[o]
    }
    printf "%-26s %9d %9d %9d %9d %9d %9d %9d\n", "all", kinds["code"], kinds["rodata"], \
      kinds["data"], kinds["unwind"], kinds["relocs"], kinds["other"], all
  }
' "$1"
