# Drives the CMake builds: the host build (build/), the 32-bit ARM cross build
# (build/armhf, tests under qemu-arm), and the sanitizer builds (build/asan
# with AddressSanitizer and UndefinedBehaviorSanitizer, build/tsan with
# ThreadSanitizer for the concurrency tests).
JOBS ?= $(shell nproc)
HOST := build
ARMHF := build/armhf
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
CTEST := ctest --output-on-failure -j $(JOBS)

.PHONY: all deps host armhf arm-vm asan tsan fuzz lint check demo bench clean

all: host

deps:
	@tools/install-deps.sh

host: deps
	cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(HOST) -j $(JOBS)

armhf: host
	cmake -S . -B $(ARMHF) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake -DHOST_BUILD_DIR=$(CURDIR)/$(HOST)
	cmake --build $(ARMHF) -j $(JOBS)

# The armhf build's tests of tools/arm-vm/tests.list on a real 32-bit ARM
# kernel under qemu-system-arm (work files in build/arm-vm).
arm-vm: armhf
	tools/arm-vm.sh $(ARMHF)

asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address
	cmake --build $(ASAN) -j $(JOBS)

tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build $(TSAN) -j $(JOBS)

# libFuzzer targets (clang), each run for a bounded time by tools/fuzz.sh.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS)
	@if [ -x tools/fuzz.sh ]; then tools/fuzz.sh $(FUZZ); fi

lint: deps
	@tools/lint.sh

check: lint host armhf asan tsan fuzz
	cd $(HOST) && $(CTEST)
	cd $(ARMHF) && $(CTEST)
	cd $(ASAN) && $(CTEST)
	cd $(TSAN) && $(CTEST) -L concurrency

# Each deliverable in turn against the simulated platform.
PARTS := power agent service

demo: host
	@for part in $(PARTS); do tools/demo-$$part.sh $(HOST) && echo || exit 1; done

bench: host
	@for part in $(PARTS); do tools/bench-$$part.sh $(HOST) && echo || exit 1; done

clean:
	rm -rf build
