# Wraps CMake: configure once, then build, test, bench, install.
#   make            build the programs into build/bin/
#   make deps       install the packages the build and the tests need (as root)
#   make test       build and run every test
#   make run        make the listing of one of the suite's own programs and open it
#   make bench      run the benchmarks (generates a large listing first)
#   make install PREFIX=DIR
#   make test-sanitize   build with ASan+UBSan in build-sanitize/ and test
#   make fuzz [FUZZ_SECONDS=N]   run each libFuzzer target (clang)
#   make fuzz-long [FUZZ_SECONDS=N] [FUZZ_JOBS=N]   all fuzz targets at once, N s each (600), one worker per core

BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 180

.PHONY: all deps build test run tools-demo bench install test-sanitize fuzz clean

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

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# make run lists one of the suite's own programs, in both layouts, and opens
# the normal one in the viewer (outside a terminal: what the tools give on it).
RUN_PROGRAM := $(BUILD)/bin/packlist
RUN_LISTING := $(BUILD)/run/packlist.lst
RUN_LISTING_WIDE := $(BUILD)/run/packlist-wide.lst

run: build
	@mkdir -p $(BUILD)/run
	@$(BUILD)/bin/makelist -o $(RUN_LISTING) $(RUN_PROGRAM)
	@$(BUILD)/bin/makelist --wide -o $(RUN_LISTING_WIDE) $(RUN_PROGRAM)
	@if [ -t 0 ] && [ -t 1 ] && [ -z "$$SUITE_RUN_TOOLS" ]; then \
	  $(BUILD)/bin/twinpage $(RUN_LISTING); \
	else \
	  $(MAKE) --no-print-directory tools-demo; \
	fi

tools-demo: build
	@echo "makelist $(RUN_PROGRAM): $(RUN_LISTING) and $(RUN_LISTING_WIDE)"
	@for t in hopsum entrysum; do \
	  printf '%-9s%-28s' "$$t" "$(RUN_LISTING)"; $(BUILD)/bin/$$t $(RUN_LISTING) | tr -d '\r'; \
	done
	@for t in hopsumw destsum; do \
	  printf '%-9s%-28s' "$$t" "$(RUN_LISTING_WIDE)"; $(BUILD)/bin/$$t $(RUN_LISTING_WIDE) | tr -d '\r'; \
	done
	@echo "packlist: $$(wc -l < $(RUN_LISTING)) lines in, $$($(BUILD)/bin/packlist $(RUN_LISTING) | wc -l) lines out; a procedure:"
	@$(BUILD)/bin/packlist $(RUN_LISTING) | grep -m 1 -A 12 'XREF' | tr -d '\r'

bench: build
	bash bench/run.sh $(BUILD)/bin
	bash bench/makelist.sh $(BUILD)/bin
	bash bench/makelist_dos.sh $(BUILD)/bin

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test-sanitize: deps
	cmake -S . -B build-sanitize -DSUITE_SANITIZE=ON -DSUITE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

fuzz:
	cmake -S . -B build-fuzz -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# FUZZ_SECONDS defaults to 600 here (the value above is the short run's);
# FUZZ_JOBS, the number of workers in all, to the number of cores.
.PHONY: fuzz-long
fuzz-long:
	cmake -S . -B build-fuzz -DSUITE_FUZZ=ON -DSUITE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run_long.sh build-fuzz $(if $(filter file,$(origin FUZZ_SECONDS)),600,$(FUZZ_SECONDS)) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
