# Wraps CMake: configure once, then build, test, bench, install.
#   make            build the eight programs into build/bin/ (nothing else)
#   make deps       install the packages the build and the tests need (as root)
#   make test       build the programs and the tests, and run every test
#   make run        make the listing of one of the suite's own programs and open it
#   make bench      run the benchmarks; data in build/bench-data/, one line per
#                   target case in build/bench-results.txt, a summary at the end
#   make bench-tools   build the benchmark helpers alone, into build/bench/
#   make install PREFIX=DIR   the programs (stripped) in DIR/bin, the manual
#                   pages in DIR/share/man/man1 (DESTDIR=D stages them under D)
#   make uninstall  remove what make install put there (from its list of files)
#   make package    a Debian package in build/package/ (apt install ./FILE.deb)
#   make test-sanitize   build with ASan+UBSan in build-sanitize/ and test
#   make fuzz [FUZZ_SECONDS=N]   run each libFuzzer target (clang), one after another
#   make fuzz-long [FUZZ_SECONDS=N] [FUZZ_JOBS=N]   all fuzz targets at once, N s
#                   each (600); FUZZ_JOBS workers in all (default: one per core)
#                   shared out over the targets, and when there are fewer
#                   workers than targets, the targets take turns
#   make clean      remove build/ (bench data included), build-sanitize/, build-fuzz/
#
# Parallel jobs: `make -jN` (or JOBS=N, which wins) sets how many compile
# jobs CMake runs and how many tests CTest runs at once; without either,
# one per core. (-j without a number also means one per core.)
# BUILD=DIR builds in DIR instead of build/.

BUILD ?= build
PREFIX ?= /usr/local
NPROC := $(shell nproc 2>/dev/null || echo 2)
# The N of this make's -jN: make puts it into MAKEFLAGS only while recipes
# run, so this is expanded there.
MAKE_J = $(patsubst -j%,%,$(firstword $(filter -j%,$(MAKEFLAGS))))
JOBS ?= $(or $(MAKE_J),$(NPROC))
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 180
# CMake is run without this make's MAKEFLAGS: its own build gets -j $(JOBS)
# and must not try to join a job server it cannot reach.
CMAKE := env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cmake
BENCH_DATA ?= $(abspath $(BUILD))/bench-data
BENCH_RESULTS ?= $(abspath $(BUILD))/bench-results.txt

.PHONY: all deps build quiet-build test run tools-demo bench bench-tools install uninstall package test-sanitize fuzz clean

all: build

# What the build and the tests need, as a check (a file or a command) and
# the Debian package that brings it.
DEPS := \
  cmd:cmake:cmake \
  cmd:g++:g++ \
  cmd:pkg-config:pkg-config \
  file:/usr/include/gtest/gtest.h:libgtest-dev \
  file:/usr/include/ncursesw/curses.h:libncurses-dev \
  file:/usr/include/Zydis/Zydis.h:libzydis-dev \
  file:/usr/include/libelf.h:libelf-dev \
  file:/usr/include/elfutils/libdw.h:libdw-dev \
  cmd:tmux:tmux \
  cmd:nasm:nasm \
  cmd:x86_64-w64-mingw32-ld:binutils-mingw-w64-x86-64 \
  cmd:i686-w64-mingw32-ld:binutils-mingw-w64-i686

deps:
	@missing=""; \
	for d in $(DEPS); do \
	  kind=$${d%%:*}; rest=$${d#*:}; what=$${rest%:*}; pkg=$${rest##*:}; \
	  if [ $$kind = cmd ]; then command -v $$what >/dev/null 2>&1 && continue; \
	  else [ -e $$what ] && continue; fi; \
	  missing="$$missing $$pkg"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "deps: missing packages:$$missing (the build needs the compiler, CMake, pkg-config,"; \
	  echo "deps: GoogleTest, ncursesw, the Zydis disassembler and elfutils; the tests need tmux,"; \
	  echo "deps: nasm and the MinGW linkers to build their sample programs)"; \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "deps: installing them with apt-get install -y$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq$$missing || exit 1; \
	  else \
	    echo "deps: install them with:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

# Configured again when the top CMakeLists.txt changes, so that a build
# tree made before a new target (such as "programs") knows it.
$(BUILD)/CMakeCache.txt: CMakeLists.txt | deps
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_FLAGS)
	@touch $@

# "programs" is the CMake target of the eight programs alone.
BUILD_PROGRAMS = $(CMAKE) --build $(BUILD) -j $(JOBS) --target programs
build: deps $(BUILD)/CMakeCache.txt
	$(BUILD_PROGRAMS)

# The same build with its progress lines ("[ 40%] Built target ...",
# "Building CXX object ...") left out: the command is shown once, and what
# else the build says (warnings, errors) comes through, as does its status.
quiet-build: deps $(BUILD)/CMakeCache.txt
	@echo "cmake --build $(BUILD) -j $(JOBS) --target programs"
	@exec 4>&1; status=$$( { { $(BUILD_PROGRAMS) 2>&1; echo $$? >&3; } | \
	  grep -v -E '^\[ *[0-9]+%\] (Built target|Building|Linking)|^g?make\[[0-9]+\]: (Entering|Leaving) directory' >&4; } 3>&1 ); \
	  exit $$status

# Everything the tests need: the programs and the test executables.
test: build
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# make run lists one of the suite's own programs, in both layouts, and opens
# the normal one in the viewer (outside a terminal: what the tools give on it).
RUN_PROGRAM := $(BUILD)/bin/packlist
RUN_LISTING := $(BUILD)/run/packlist.lst
RUN_LISTING_WIDE := $(BUILD)/run/packlist-wide.lst

run-listings: quiet-build
	@mkdir -p $(BUILD)/run
	@$(BUILD)/bin/makelist -o $(RUN_LISTING) $(RUN_PROGRAM)
	@$(BUILD)/bin/makelist --wide -o $(RUN_LISTING_WIDE) $(RUN_PROGRAM)

run: run-listings
	@if [ -t 0 ] && [ -t 1 ] && [ -z "$$SUITE_RUN_TOOLS" ]; then \
	  $(BUILD)/bin/twinpage $(RUN_LISTING); \
	else \
	  $(MAKE) --no-print-directory tools-demo-listed; \
	fi

# What the batch tools give on the listings of make run.
tools-demo: run-listings
	@$(MAKE) --no-print-directory tools-demo-listed
.PHONY: run-listings tools-demo-listed
tools-demo-listed:
	@echo "makelist $(RUN_PROGRAM): $(RUN_LISTING) and $(RUN_LISTING_WIDE)"
	@for t in hopsum entrysum; do \
	  printf '%-9s%-28s' "$$t" "$(RUN_LISTING)"; $(BUILD)/bin/$$t $(RUN_LISTING) | tr -d '\r'; \
	done
	@for t in hopsumw destsum; do \
	  printf '%-9s%-28s' "$$t" "$(RUN_LISTING_WIDE)"; $(BUILD)/bin/$$t $(RUN_LISTING_WIDE) | tr -d '\r'; \
	done
	@$(BUILD)/bin/packlist $(RUN_LISTING) > $(BUILD)/run/packlist-packed.lst
	@echo "packlist: $$(wc -l < $(RUN_LISTING)) lines, $$(wc -c < $(RUN_LISTING)) bytes in;" \
	  "$$(wc -l < $(BUILD)/run/packlist-packed.lst) lines, $$(wc -c < $(BUILD)/run/packlist-packed.lst) bytes out"
	@echo "  (a makelist listing has no trailing spaces and little filler to merge, and each"
	@echo "  procedure line becomes two: the marker, then the name); a procedure of its output:"
	@grep -m 1 -A 12 'XREF' $(BUILD)/run/packlist-packed.lst | tr -d '\r'

# The benchmark helpers (listing generators, a timer of open and close)
# live in $(BUILD)/bench/, apart from the programs.
bench-tools: build
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target bench-tools

# Every script gets BENCH_DATA (its generated data, kept between runs and
# removed by make clean), BENCH_RESULTS (each target case appends a line
# "met NAME: figures" or "missed NAME: figures") and BENCH_HELPERS; a
# script that ends with an error is named in the summary. make bench
# fails when a case missed its target or a script failed.
BENCH_ENV = BENCH_DATA=$(BENCH_DATA) BENCH_RESULTS=$(BENCH_RESULTS) BENCH_HELPERS=$(abspath $(BUILD))/bench
BENCH_RUN = $(BENCH_ENV) bash bench/driver.sh $(BENCH_RESULTS) $(BUILD)/bin

bench: build bench-tools
	@mkdir -p $(BENCH_DATA) && : > $(BENCH_RESULTS)
	@$(BENCH_RUN) bench/run.sh
	@$(BENCH_RUN) bench/makelist_coverage.sh
	@$(BENCH_RUN) bench/makelist_truth.sh
	@$(BENCH_RUN) bench/makelist.sh
	@$(BENCH_RUN) bench/makelist_dos.sh
	@$(BENCH_RUN) bench/makelist_comments.sh
	@$(BENCH_RUN) bench/viewer_sizes.sh
	@bash bench/driver.sh --summary $(BENCH_RESULTS)

# cmake --install writes the files it installed to install_manifest.txt
# (without the DESTDIR in front); installed-files.txt gathers them, with
# the DESTDIR, over every install from this build tree (another PREFIX, a
# DESTDIR), and make uninstall removes those files, nothing else: the
# directories stay, as they may hold other files.
INSTALLED := $(BUILD)/installed-files.txt
install: build
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX) --strip
	@{ cat $(INSTALLED) 2>/dev/null; \
	   awk -v d="$(if $(DESTDIR),$(abspath $(DESTDIR)))" 'NF { print d $$0 }' $(BUILD)/install_manifest.txt; } | \
	  sort -u > $(INSTALLED).new && mv $(INSTALLED).new $(INSTALLED)

uninstall:
	@if [ ! -s $(INSTALLED) ]; then \
	  echo "uninstall: nothing to remove: no make install from $(BUILD)/ has put files anywhere"; exit 0; \
	fi; \
	status=0; \
	while IFS= read -r f; do \
	  [ -n "$$f" ] || continue; \
	  if [ -f "$$f" ] || [ -L "$$f" ]; then \
	    if rm -f -- "$$f"; then echo "removed $$f"; else status=1; fi; \
	  elif [ -e "$$f" ]; then \
	    echo "uninstall: $$f is no longer a file; left alone"; \
	  fi; \
	done < $(INSTALLED); \
	if [ $$status = 0 ]; then rm -f $(INSTALLED); fi; \
	exit $$status

# The Debian package of the same files under /usr, made by CPack; its
# dependencies come from dpkg-shlibdeps (package dpkg-dev).
package: build
	@for t in dpkg-deb dpkg-shlibdeps; do \
	  command -v $$t >/dev/null 2>&1 || { \
	    echo "package: $$t is missing: a Debian package needs dpkg-deb and dpkg-shlibdeps"; \
	    echo "  sudo apt-get install -y dpkg-dev"; exit 1; }; \
	done
	cd $(BUILD) && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cpack --config CPackConfig.cmake

test-sanitize: deps
	$(CMAKE) -S . -B build-sanitize -DSUITE_SANITIZE=ON -DSUITE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	$(CMAKE) --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

fuzz:
	$(CMAKE) -S . -B build-fuzz -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# FUZZ_SECONDS defaults to 600 here (the value above is the short run's);
# FUZZ_JOBS, the number of fuzzing workers in all, to the number of cores.
.PHONY: fuzz-long
fuzz-long:
	$(CMAKE) -S . -B build-fuzz -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build-fuzz -j $(JOBS)
	bash fuzz/run_long.sh build-fuzz $(if $(filter file,$(origin FUZZ_SECONDS)),600,$(FUZZ_SECONDS)) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
