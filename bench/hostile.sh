# shellcheck shell=bash disable=SC2154,SC2034  # variables and helpers shared with run.sh
# Benchmark of the reading paths on listings whose bytes make line ends
# hard to decide, against an ordinary listing of the same size: each batch
# tool, and the viewer's forward scans (Ctrl+F search, Shift+F2 jump to
# the next procedure), both of which run to the last line.
#
# Sourced by run.sh near its end: it uses run.sh's helpers (measure,
# compare, section, the viewer's key files) and adds its rows to the
# summary. Shapes (see genhostile):
#   lfcr, proclfcr, crlfnul  chains of LF CR pairs and CR LF NUL runs,
#                            in lines of a few hundred kilobytes
#   nulcrlf                  a zero byte in every short line: blocks of
#                            lines from a squeezed copy, an LF CR line
#                            read on its own now and then
#   oneline                  CR LF NUL runs that make the whole listing
#                            one line, read in pieces
# nulcrlf and oneline are held to the target in the tools that count
# (hopsum, hopsumw, entrysum, destsum), oneline also in packlist and the
# viewer's two scans; packlist and the viewer have none on nulcrlf, whose
# squeezed blocks cost them about 3x. packlist's peak memory on oneline
# shows that the long line is not held whole.
# Environment: BENCH_HOSTILE_SIZE=S, size of each listing (default 64M).

hostile_size=${BENCH_HOSTILE_SIZE:-64M}
[[ $hostile_size =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "hostile.sh: BENCH_HOSTILE_SIZE must look like 64M" >&2; exit 2; }
hostile_gen="$helpers/genhostile"
hostile_shapes=(lfcr proclfcr crlfnul nulcrlf oneline)
hostile_targets=" lfcr proclfcr crlfnul "  # the shapes held to the target
# and the tool:shape pairs held to it besides
hostile_pairs=" hopsum:nulcrlf hopsumw:nulcrlf entrysum:nulcrlf destsum:nulcrlf hopsum:oneline hopsumw:oneline entrysum:oneline destsum:oneline packlist:oneline hfind:oneline hnext:oneline "
hostile_end="HostileEndQz7"  # the text of the last line of every listing

section "hostile shapes ($hostile_size listings vs an ordinary one)"

if [[ ! -x $hostile_gen ]]; then
  add_row "hostile shapes" "" "" "" "" "skipped: genhostile is not built"
else
  # The ordinary listing: a generated one whose markers are defused, with
  # the same last line as the hostile ones, so that a jump to the next
  # procedure also runs to the end.
  ordinary="$data/ordinary-$hostile_size-g$version.lst"
  if [[ ! -s $ordinary ]]; then
    echo "generating $(basename "$ordinary") ..."
    "$gen" --size "$hostile_size" --seed 11 --output "$ordinary.tmp"
    sed -i 's/;PROC{/;proc{/g' "$ordinary.tmp"
    printf '000000 90 ;PROC{ %s\r\n' "$hostile_end" >>"$ordinary.tmp"
    mv "$ordinary.tmp" "$ordinary"
  fi
  for shape in "${hostile_shapes[@]}"; do
    f="$data/hostile-$shape-$hostile_size-h1.lst"
    if [[ ! -s $f ]]; then
      echo "generating $(basename "$f") ..."
      "$hostile_gen" "$shape" "$hostile_size" "$f.tmp"
      mv "$f.tmp" "$f"
    fi
  done
  hostile_file() { echo "$data/hostile-$1-$hostile_size-h1.lst"; }
  hostile_limit() {  # SHAPE TOOL
    if [[ $hostile_targets == *" $1 "* || $hostile_pairs == *" $2:$1 "* ]]; then echo 3; else echo -; fi
  }

  for t in hopsum hopsumw entrysum destsum packlist; do
    if [[ ! -x $bin/$t ]]; then
      add_row "$t on hostile shapes" "" "" "" "" "skipped: $t is not built"
      continue
    fi
    [[ $t == packlist ]] && SINK=/dev/null
    warm "$ordinary"
    measure "$runs" "$bin/$t" "$ordinary"; base_ms=$MS
    for shape in "${hostile_shapes[@]}"; do
      f=$(hostile_file "$shape")
      warm "$f"
      measure "$runs" "$bin/$t" "$f"
      compare "$t, $shape vs ordinary" "$MS" "$base_ms" "$(hostile_limit "$shape" "$t")"
    done
    SINK="$tmp/out"
    if [[ $t == packlist ]]; then
      peak_kib /dev/null "$bin/packlist" "$(hostile_file oneline)"
      memory_row "peak memory of packlist, oneline" "$KIB" 8192
    fi
  done

  if (( viewer_ok )); then
    keys hfind "\006$hostile_end\r"
    keys hnext '\000\125'
    for scan in "hfind:Ctrl+F search" "hnext:Shift+F2 next procedure"; do
      k=${scan%%:*}
      measure "$runs" run_viewer "$ordinary" "$tmp/$k.keys"; base_ms=$MS
      for shape in lfcr crlfnul nulcrlf oneline; do
        f=$(hostile_file "$shape")
        warm "$f"
        top_check "$f" "$tmp/$k.keys" "000000 90 ;PROC{ $hostile_end"
        measure "$runs" run_viewer "$f" "$tmp/$k.keys"
        compare "${scan#*:}, $shape vs ordinary" "$MS" "$base_ms" "$(hostile_limit "$shape" "$k")" "$CHECK"
      done
    done
  fi
fi
