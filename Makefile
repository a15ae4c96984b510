# The CMake builds behind short targets. Each phase prints one line; its whole
# output goes to build/logs/NAME.log and is shown when it fails (V=1 shows it
# as it comes too). Folders: build/ (host), build/armhf and build/arm64 (cross
# builds, tests under qemu-arm and qemu-aarch64), build/image (the 64-bit
# device's image), build/asan, build/tsan, build/fuzz, build/vm/BOOT (the ARM
# guests' work folders).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
PHASE := tools/phase.sh
CTEST := ctest --output-on-failure -j $(JOBS)
RELEASE := -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The arguments of a cross build for ABI $(1), quoted for a checkout's folder
# with blanks.
cross = -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/$(1)-toolchain.cmake" -DHOST_BUILD_DIR="$(CURDIR)/build"
# build NAME, FOLDER, cmake arguments, build arguments.
build = $(PHASE) $(1) sh -c 'cmake -S . -B $(2) $(3) && cmake --build $(2) -j $(JOBS) $(4)'
# tests NAME, FOLDER, ctest arguments: a build's CTest as a phase, repeating
# its summary line.
tests = $(PHASE) $(1) sh -c 'cd $(2) && $(CTEST) $(3)' && \
	sed -n 's/^\([0-9]*% tests passed.*\)$$/$(1): \1/p' build/logs/$(1).log
# guest BOOT, arguments: boots an ARM guest as a phase and repeats its closing
# "N passed, N failed, N skipped".
guest = $(PHASE) $(1) tools/arm-vm.sh --list $(1) $(2) && \
	sed -n 's/^\([0-9]* passed, [0-9]* failed.*\)$$/$(1): \1/p' build/logs/$(1).log

.PHONY: all deps host armhf arm64 image asan tsan fuzz fuzz-build fuzz-run lint repro faults faults-host \
	tests-host tests-armhf tests-arm64 tests-memcheck \
	arm-vm arm64-vm guest32 guest32-faults guest64 guest64-faults check check-deep demo bench profile clean

all: host

deps:
	@tools/install-deps.sh
host: deps
	@$(call build,host,build,$(RELEASE))
armhf: host
	@$(call build,armhf,build/armhf,$(RELEASE) $(call cross,armhf))
# The image's tests run in this build: its programs are arm64.
arm64: host
	@$(call build,arm64,build/arm64,$(RELEASE) $(call cross,arm64) -DSECOND_ABI_BUILD_DIR="$(CURDIR)/build/armhf")
image: armhf arm64
	@$(PHASE) image tools/image.sh build/arm64 build/image build/armhf
asan: deps
	@$(call build,asan,build/asan,-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address)
# Only what runs under ThreadSanitizer: the tests declared to run there
# (RUNS tsan), with what they test.
tsan: deps
	@$(call build,tsan,build/tsan,-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread,--target vantor_tests)
fuzz: fuzz-run
fuzz-build: deps
	@$(call build,fuzz,build/fuzz,$(RELEASE) -DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fuzz-run: fuzz-build
	@FUZZ_TOTAL_SECONDS=$(FUZZ_SECONDS) $(PHASE) fuzz-run tools/fuzz.sh build/fuzz
lint: deps
	@$(PHASE) lint tools/lint.sh build
repro: host armhf arm64
	@$(PHASE) repro tools/repro-check.sh build build/armhf build/arm64

# The ARM guests, each test shown as it runs: the 32-bit kernel's list, and
# the 64-bit kernel's with the armhf build beside.
arm-vm: armhf
	@tools/arm-vm.sh build/armhf
arm64-vm: armhf arm64
	@tools/arm-vm.sh --also build/armhf build/arm64
# The same boots as phases, and the fault stage's own boot, of the builds as
# they are (make check builds them first).
guest32:
	@$(call guest,guest32,build/armhf)
guest32-faults:
	@$(call guest,guest32-faults,build/armhf)
guest64:
	@$(call guest,guest64,--also build/armhf build/arm64)
guest64-faults:
	@$(call guest,guest64-faults,--also build/armhf build/arm64)

# The fault stage: each system call the deliverables make after start-up
# failing once, each heap allocation failing (once, twice in a row, for
# good), stop signals at each call, once and repeated; on the host, then on
# the 32-bit guest's Binder driver and cpufreq governor (the 64-bit guest's
# boot of it, guest64-faults, is in check-deep: a quarter of an hour).
faults: host armhf
	@$(MAKE) --no-print-directory faults-host guest32-faults
faults-host:
	@$(PHASE) faults sh -c 'cd build && $(CTEST) -L "^host-faults$$"'

# Each build's CTest: the host build's place host, each cross build's all.
tests-host:
	@$(call tests,tests-host,build,-L "^host$$")
tests-armhf:
	@$(call tests,tests-armhf,build/armhf,)
tests-arm64:
	@$(call tests,tests-arm64,build/arm64,)
tests-memcheck:
	@$(call tests,tests-memcheck,build,-L "^memcheck$$")

# Every build, then their tests side by side (the host's mostly wait on
# their children, the emulated ones on the cores), then the host's fault
# stage beside the three boots, alike.
check: lint host armhf arm64 image
	@$(MAKE) --no-print-directory -j3 tests-host tests-armhf tests-arm64
	@$(MAKE) --no-print-directory -j4 faults-host guest32 guest32-faults guest64

# The slower checks of the same code, kept apart from make check (about 10
# minutes from a fresh clone on two cores; these about 12 more, most of it
# the 64-bit kernel's fault stage beside memcheck); CI runs both (.ci/run).
check-deep: asan tsan fuzz-run repro
	@$(call tests,tests-asan,build/asan,)
	@$(call tests,tests-tsan,build/tsan,)
	@$(MAKE) --no-print-directory -j2 tests-memcheck guest64-faults

PARTS := power agent service
# Each deliverable against the simulated platform, then the service tool on
# the Binder driver of the 32-bit ARM guest.
demo: host armhf
	@for part in $(PARTS); do tools/demo-$$part.sh build && echo || exit 1; done
	@tools/demo-guest.sh build/armhf

# The benchmark programs are built here only (the target "benchmarks").
bench: host armhf arm64
	@$(PHASE) benchmarks sh -c 'for b in build build/armhf build/arm64; do \
		cmake --build "$$b" -j $(JOBS) --target benchmarks || exit 1; done'
	@for part in $(PARTS); do tools/bench-$$part.sh build && echo || exit 1; done
	@tools/bench-service-kernel.sh build/armhf
	@tools/bench-service-kernel.sh build/arm64 build/armhf

# Where "service list" spends its instructions (valgrind's callgrind), the
# tool beside the bare client making the same transactions.
profile: host
	@$(PHASE) profile-build cmake --build build -j $(JOBS) --target service_bare_list
	@tools/profile-service.sh build

clean:
	rm -rf build
