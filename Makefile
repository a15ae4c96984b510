# Drives the CMake builds: the host build (build/), the 32-bit ARM cross build
# (build/armhf, tests under qemu-arm and in a 32-bit ARM guest under
# qemu-system-arm), the 64-bit ARM cross build (build/arm64, tests under
# qemu-aarch64 and in a 64-bit ARM guest under qemu-system-aarch64, with the
# armhf build's programs beside), the 64-bit device's image laid out from
# both (build/image), and the
# sanitizer builds (build/asan with AddressSanitizer and
# UndefinedBehaviorSanitizer, build/tsan with ThreadSanitizer for the
# concurrency tests). Each phase prints one line; its whole output goes to
# build/logs/ and is shown when it fails (V=1 shows everything as it runs).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
HOST := build
ARMHF := build/armhf
ARM64 := build/arm64
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
PHASE := tools/phase.sh
CTEST := ctest --output-on-failure -j $(JOBS)
RELEASE := -DCMAKE_BUILD_TYPE=RelWithDebInfo
# cross ABI: the arguments of a cross build; quoted for the shell, as the
# checkout's folder may hold blanks.
cross = -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/$(1)-toolchain.cmake" -DHOST_BUILD_DIR="$(CURDIR)/$(HOST)"

.PHONY: all deps host armhf arm64 image arm-vm arm64-vm asan tsan fuzz fuzz-build fuzz-run faults lint \
	repro check check-guest32 check-guest32-faults check-guest64 check-deep demo bench clean

all: host

deps:
	@tools/install-deps.sh

# build NAME, DIR, cmake arguments, build arguments: configure and build DIR
# as the phase NAME.
build = $(PHASE) $(1) sh -c 'cmake -S . -B $(2) $(3) && cmake --build $(2) -j $(JOBS) $(4)'

host: deps
	@$(call build,host,$(HOST),$(RELEASE))

armhf: host
	@$(call build,armhf,$(ARMHF),$(RELEASE) $(call cross,armhf))

# The image's tests run in this build: its programs are arm64.
arm64: host
	@$(call build,arm64,$(ARM64),$(RELEASE) $(call cross,arm64) -DSECOND_ABI_BUILD_DIR="$(CURDIR)/$(ARMHF)")

image: armhf arm64
	@$(PHASE) image tools/image.sh $(ARM64) build/image $(ARMHF)

# The armhf build's guest tests (share/guest-tests.list) on a real 32-bit ARM
# kernel under qemu-system-arm (work files in build/arm-vm): a line a test.
arm-vm: armhf
	@tools/arm-vm.sh $(ARMHF)

# The arm64 build's guest tests on a real 64-bit ARM kernel under
# qemu-system-aarch64 (work files in build/arm64-vm), and there too the armhf
# build's Binder and power tests and both bitnesses on one driver.
arm64-vm: armhf arm64
	@tools/arm-vm.sh --also $(ARMHF) $(ARM64)

asan: deps
	@$(call build,asan,$(ASAN),-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address)

# Only what runs under ThreadSanitizer: the concurrency tests.
tsan: deps
	@$(call build,tsan,$(TSAN),-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread,--target power_stress_test)

# libFuzzer targets (clang), run for FUZZ_SECONDS in all by tools/fuzz.sh.
fuzz: fuzz-build fuzz-run
fuzz-build: deps
	@$(call build,fuzz,$(FUZZ),$(RELEASE) -DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fuzz-run: fuzz-build
	@FUZZ_TOTAL_SECONDS=$(FUZZ_SECONDS) $(PHASE) fuzz-run tools/fuzz.sh $(FUZZ)

# Each system call the deliverables make after start-up failing once, with
# each error it can return (strace): a matrix per deliverable in build/logs/.
# On the host, then on the ARM guest's Binder driver and cpufreq governor.
FAULTS_HOST = $(PHASE) faults sh -c 'cd $(HOST) && ctest --output-on-failure -j $(JOBS) -L faults'
# The guest part boots in a work folder of its own, so that it may run beside
# the guest of make arm-vm.
GUEST_FAULTS = ARM_VM_TESTS="$(CURDIR)/$(ARMHF)/share/guest-faults.list" \
	ARM_VM_DIR="$(CURDIR)/build/arm-vm-faults" $(PHASE) faults-guest tools/arm-vm.sh $(ARMHF)
faults: host armhf
	@$(FAULTS_HOST)
	@$(GUEST_FAULTS)

lint: deps
	@$(PHASE) lint tools/lint.sh $(HOST)

# Two builds in two folders give the same deliverables, byte for byte.
repro: host armhf arm64
	@$(PHASE) repro tools/repro-check.sh $(HOST) $(ARMHF) $(ARM64)

# The builds and their tests, then the last stage: three guests side by side
# on the two cores (the 32-bit kernel twice: its list, and the fault stage's
# guest part in a work folder of its own; the 64-bit kernel). Each says one
# line when it ends, and its "N passed, N failed".
check: lint host armhf arm64 image
	@$(FAULTS_HOST)
	cd $(HOST) && $(CTEST) -LE faults
	cd $(ARMHF) && $(CTEST)
	cd $(ARM64) && $(CTEST)
	@$(MAKE) --no-print-directory -j3 check-guest32 check-guest32-faults check-guest64

# The slower checks of the same code: the sanitizer builds' tests, the
# bounded fuzz run and the reproducibility check. The rest of what CI runs
# (.ci/run), kept apart so that make check stays within 10 minutes here.
check-deep: asan tsan fuzz-run repro
	cd $(ASAN) && $(CTEST)
	cd $(TSAN) && $(CTEST) -L concurrency

# The guest stages of make check (make arm-vm and make arm64-vm print each
# test as it runs). tally NAME: the guest phase NAME's closing line.
tally = sed -n 's/^\([0-9]* passed, [0-9]* failed\)$$/$(1): \1/p' build/logs/$(1).log
check-guest32:
	@$(PHASE) guest32 tools/arm-vm.sh $(ARMHF)
	@$(call tally,guest32)
check-guest32-faults:
	@$(GUEST_FAULTS)
	@$(call tally,faults-guest)
check-guest64:
	@$(PHASE) guest64 tools/arm-vm.sh --also $(ARMHF) $(ARM64)
	@$(call tally,guest64)

# Each deliverable in turn against the simulated platform.
PARTS := power agent service

# Then the service tool on the kernel Binder driver of the 32-bit ARM guest.
demo: host armhf
	@for part in $(PARTS); do tools/demo-$$part.sh $(HOST) && echo || exit 1; done
	@tools/demo-guest.sh $(ARMHF)

# The benchmark programs are built here only (the target "benchmarks").
bench: host armhf arm64
	@$(PHASE) benchmarks sh -c 'for b in $(HOST) $(ARMHF) $(ARM64); do \
		cmake --build "$$b" -j $(JOBS) --target benchmarks || exit 1; done'
	@for part in $(PARTS); do tools/bench-$$part.sh $(HOST) && echo || exit 1; done
	@tools/bench-service-kernel.sh $(ARMHF)
	@tools/bench-service-kernel.sh $(ARM64) $(ARMHF)

clean:
	rm -rf build
