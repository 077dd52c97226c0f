# Entry points: `make run` builds in Release and runs the tool on the bundled
# example (`make run AUDITION=DIR`, or `make audition`, also writes its
# audition page to DIR, examples/audition); `make test` builds and runs
# every test; `make install` installs the tool, its manual page, the
# library (header, pkg-config file, CMake package) and the Python module
# under PREFIX (DESTDIR is honoured). All of them install missing Debian
# packages first.
JOBS ?= $(shell nproc)
BUILD ?= build
EXAMPLE ?= examples/phrase.wav
AUDITION ?=
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: deps build run audition test install asan fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/plomert -i $(EXAMPLE) -o examples/out.wav$(if $(AUDITION), --audition $(AUDITION))
	@echo "Output written to examples/out.wav$(if $(AUDITION),; its page: $(AUDITION)/index.html)"

# The example's run with its audition page: open examples/audition/index.html.
audition: build
	$(BUILD)/plomert -i $(EXAMPLE) -o examples/out.wav --audition examples/audition
	@echo "Output written to examples/out.wav, its page to examples/audition/index.html"

# The browser tests' tools are installed when missing; where they cannot
# be, those tests skip and the rest still run.
test: build
	@scripts/install-browser-deps.sh || echo "Browser tools not installed: the audition page's browser tests will skip."
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@dir=$$(sed -n 's/^PLOMERT_PYTHON_INSTALL_DIR:STRING=//p' $(BUILD)/CMakeCache.txt); \
	if [ -n "$$dir" ]; then echo "Python module: PYTHONPATH=$(PREFIX)/$$dir python3 -c 'import plomert'"; fi
	@echo "C: PKG_CONFIG_PATH=$$(dirname $$(find $(PREFIX) -name plomert.pc | head -n 1)) pkg-config --cflags --libs plomert"

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" -DPLOMERT_SANITIZE=ON -DPLOMERT_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# Each fuzzer for FUZZ_SECONDS after replaying its kept regressions (clang).
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
