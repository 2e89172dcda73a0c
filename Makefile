# Set-up commands: `make run` starts the teacher console, `make test` runs every test.
# Warnings are errors in the test build (the gate); release and fuzz builds only report them,
# so a newer compiler's new warning never stops a teacher from building the console.
# Both install what is missing first (scripts/bootstrap).
JOBS    ?= $(shell nproc)
ASAN    := build/asan
RELEASE := build/release
TSAN    := build/tsan
FUZZDIR := build/fuzz
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja
# ccache keys on paths relative to the checkout, so a second clone on the same machine (a CI run,
# a fresh checkout) reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all bootstrap build release release-check test run run-student bench bench-smoke fuzz tsan format clean demo deb deb-test

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKALVORA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

release: bootstrap
	@cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKALVORA_TESTS=OFF -DKALVORA_BENCH=ON -DKALVORA_WERROR=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

# The release console started once, headless, in a private namespace (scripts/release-check):
# CI's proof that what `make run` builds also links and starts.
release-check: release
	@scripts/release-check $(RELEASE)/bin/kalvora-teacher

# The package installation test (label packaging) changes the machine's package set: only
# `make deb-test` runs it.
test: build
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE packaging

run: release
	@if [ -x $(RELEASE)/bin/kalvora-teacher ]; then \
		exec $(RELEASE)/bin/kalvora-teacher $(ARGS); \
	else \
		echo "make run: the teacher console (kalvora-teacher) is not part of this build yet; nothing was started." >&2; \
		exit 1; \
	fi

# The student program on this machine's real network, in the current desktop session (or
# headless without one); ARGS="--headless --name PC-01" and the like are passed on.
run-student: release
	@exec $(RELEASE)/bin/kalvora-student $(ARGS)

bench: release
	@scripts/bootstrap --bench
	@cmake --build $(RELEASE) --target kalvora-teacher kalvora-node kalvora_screen_animator
	@$(RELEASE)/bench/kalvora_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	@scripts/bench-controller $(RELEASE)
	@scripts/bench-multicast $(RELEASE)
	@scripts/bench-relay $(RELEASE)
	@scripts/bench-delivery $(RELEASE)
	@scripts/bench-monitor $(RELEASE)
	@scripts/bench-broadcast $(RELEASE)
	@scripts/bench-update $(RELEASE)
	@scripts/bench-ui $(RELEASE)
	@scripts/bench-wayland $(RELEASE)
	@scripts/bench-student-ui $(RELEASE)
	@scripts/bench-student-glass $(RELEASE)
	@scripts/bootstrap --deb
	@scripts/bench-studentd $(RELEASE)

# Every benchmark program once in a short smoke mode against the sanitizer build, so that a broken
# benchmark shows in CI (scripts/bench-smoke; a few minutes). Its figures are thrown away.
bench-smoke: bootstrap
	@scripts/bootstrap --bench
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKALVORA_SANITIZE=ON -DKALVORA_BENCH=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@scripts/bench-smoke $(ASAN)

# libFuzzer over every reader of outside input, FUZZ_SECONDS each (CI uses a few seconds).
fuzz: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKALVORA_FUZZ=ON -DKALVORA_TESTS=OFF -DKALVORA_WERROR=OFF >/dev/null
	@cmake --build $(FUZZDIR) -j $(JOBS)
	@scripts/run-fuzzers $(FUZZDIR)/fuzz $(FUZZ_SECONDS)

# The concurrency suites, their cases inside the namespace fixture (discovery, multicast, Wayland
# capture: labels netns and wayland) and a whole lesson of the real programs (wholeclass). The
# windowed console's case (label ui) is left out: Debian's Qt is not built with ThreadSanitizer,
# so every hand-over between Qt's own threads reads as a race.
tsan: bootstrap
	@cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKALVORA_TSAN=ON >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)
	@cd $(TSAN) && ctest --output-on-failure -j $(JOBS) \
		-L '^(runtime|platform|net|distribution|capture|relay|netns|wayland|wholeclass)$$' -LE '^ui$$'

# A small class on this computer inside private network namespaces; ARGS=--interactive to type the console's
# commands, ARGS=--students for two real student programs on screens of their own (screenshots in build/).
demo: release
	@scripts/demo --teacher $(RELEASE)/bin/kalvora-teacher --node $(RELEASE)/bin/kalvora-node \
		--animator $(RELEASE)/tools/kalvora_screen_animator --student $(RELEASE)/bin/kalvora-student $(ARGS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# `make install PREFIX=DIR [PUBLIC_KEY=release-key.pub.pem]`: the console into a user prefix
# (default ~/.local) as one replaceable folder, lib/kalvora-teacher, with a link in bin/, the
# desktop entry and the icon. PUBLIC_KEY is the Ed25519 key of the releases it accepts as
# updates; without one the installed console cannot update itself.
# `make release-archive KEY=ed25519-private.pem VERSION=x.y.z`: a signed release archive in dist/.
PREFIX ?= $(HOME)/.local
.PHONY: install release-archive
install: release
	@cmake -S . -B $(RELEASE) -DKALVORA_RELEASE_PUBLIC_KEY="$(if $(PUBLIC_KEY),$(abspath $(PUBLIC_KEY)))" >/dev/null
	@cmake --install $(RELEASE) --prefix "$(PREFIX)"

release-archive: bootstrap
	@scripts/release-archive --key "$(KEY)" --version "$(VERSION)"

# `make deb`: the release programs as Debian packages in dist/, each checked with lintian
# (scripts/make-deb): kalvora-teacher_VERSION_ARCH.deb, the console, which leaves updating to
# apt once installed from it, and kalvora-student_VERSION_ARCH.deb, a lab machine's service and
# session agent.
# `make deb-test` (root, on a machine that may change): installs, upgrades, removes and purges
# both packages for real (tests/packaging/teacher_deb.sh, student_deb.sh); both run even when
# the first fails.
deb: release
	@scripts/bootstrap --deb
	@scripts/make-deb $(RELEASE) dist

deb-test: deb
	@cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKALVORA_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) --target kalvora_fake_logind kalvora_screen_animator
	@status=0; for t in teacher student; do tests/packaging/$${t}_deb.sh dist || status=1; done; \
		tests/packaging/lab_deb.sh dist $(ASAN) || status=1; exit $$status

clean:
	rm -rf build
