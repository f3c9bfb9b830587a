# Wraps CMake: configure once, then build, test, bench, install.
#   make            build the seven programs into build/bin/
#   make test       build and run every test
#   make run        open the viewer on the shipped example listing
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
EXAMPLE := examples/demo.lst
EXAMPLE_WIDE := examples/demo-wide.lst

.PHONY: all build test run tools-demo bench install test-sanitize fuzz clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -t 1 ] && [ -x $(BUILD)/bin/twinpage ] && [ -z "$$SUITE_RUN_TOOLS" ]; then \
	  $(BUILD)/bin/twinpage $(EXAMPLE); \
	else \
	  $(MAKE) --no-print-directory tools-demo; \
	fi

tools-demo: build
	@for t in hopsum entrysum; do \
	  printf '%-9s%-24s' "$$t" "$(EXAMPLE)"; $(BUILD)/bin/$$t $(EXAMPLE) | tr -d '\r'; \
	done
	@for t in hopsumw destsum; do \
	  printf '%-9s%-24s' "$$t" "$(EXAMPLE_WIDE)"; $(BUILD)/bin/$$t $(EXAMPLE_WIDE) | tr -d '\r'; \
	done
	@echo "packlist: $$(wc -l < $(EXAMPLE)) lines in, $$($(BUILD)/bin/packlist $(EXAMPLE) | wc -l) lines out; first lines:"
	@$(BUILD)/bin/packlist $(EXAMPLE) | head -n 12 | tr -d '\r'

bench: build
	bash bench/run.sh $(BUILD)/bin

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test-sanitize:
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
