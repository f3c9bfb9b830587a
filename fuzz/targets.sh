# Sourced by the fuzz runners. fuzz_targets BUILD_DIR prints the names of
# the fuzz targets, one a line, sorted: every fuzz_NAME executable built in
# BUILD_DIR/bin, and every target that fuzz/CMakeLists.txt declares with
# fuzz_target(NAME ...), so that one declared but not built is still
# listed (and reported as not built by the runner).
fuzz_targets() {
  local build=$1 here bin
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  {
    for bin in "$build"/bin/fuzz_*; do
      [ -f "$bin" ] && [ -x "$bin" ] && basename "$bin" | sed 's/^fuzz_//'
    done
    sed -n 's/^[[:space:]]*fuzz_target([[:space:]]*\([A-Za-z0-9_]*\).*/\1/p' "$here/CMakeLists.txt"
  } | sort -u
}

# fuzz_workdir BUILD_DIR NAME: sets work to BUILD_DIR/fuzz-work/NAME, with
# its corpus and artifacts folders, the corpus seeded from the committed
# one (fuzz/corpus/NAME, copied so the seeds never change), and the array
# dict to the dictionary option of the target, if it has one.
fuzz_workdir() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  work=$1/fuzz-work/$2
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "$here/corpus/$2" ]; then
    cp -f "$here/corpus/$2"/* "$work/corpus/" 2>/dev/null || true
  fi
  dict=()
  if [ -f "$here/$2.dict" ]; then
    dict=(-dict="$here/$2.dict")
  fi
}
