# Thin front door: the real build is CMake + Ninja in $(BUILD).
BUILD ?= build
# Second host build with AddressSanitizer and UndefinedBehaviorSanitizer: the same
# tests, run again, so out-of-bounds accesses, leaks and undefined behaviour fail.
# Its kernel sub-build compiles the kernel once: the test image there is linked
# from the shipped image's objects, not from a second, pattern-initialised compile.
SAN_BUILD ?= $(BUILD)-san
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined
JOBS ?= $(shell nproc)
# When make started: the wall time make test reports includes its builds.
STARTED := $(shell date +%s)

.PHONY: all setup configure build run test san-build bench fuzz flash-fuzz ra-model clean

all: build

setup:
	@scripts/setup "$(BUILD)"

configure: setup
	@test -f "$(BUILD)/build.ninja" || cmake -S . -B "$(BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build "$(BUILD)" -j "$(JOBS)"

# What the board needs first: the emulator, the shipped image's user space and
# the shipped image alone (not the tests, the test and benchmark images).
run: configure
	@cmake --build "$(BUILD)" -j "$(JOBS)" --target zavik-emu usr-default-image kernel-configure
	@cmake --build "$(BUILD)/kernel" -j "$(JOBS)" --target zavik.elf
	@scripts/run "$(BUILD)"

san-build: setup
	@scripts/setup "$(SAN_BUILD)"
	@test -f "$(SAN_BUILD)/build.ninja" || cmake -S . -B "$(SAN_BUILD)" -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" -DZAVIK_PATTERN_TEST_IMAGE=OFF
	@cmake --build "$(SAN_BUILD)" -j "$(JOBS)"

# Both trees' tests run even when the first set fails, after a check that a
# second build of each does nothing; the sanitizer tree runs its chosen set
# (docs/testing.md). Ends with the wall time, the cores used and the slowest tests.
test: build san-build
	@ZAVIK_TEST_STARTED=$(STARTED) scripts/test-suite "$(JOBS)" "$(SAN_BUILD)" "$(BUILD)"

bench: build
	@cmake --build "$(BUILD)" --target bench

# The system-call fuzz boot test over a seed range (FUZZ_SEEDS=A-B, default
# 1-20; FUZZ_CALLS calls per identity and round, default 1500).
fuzz: build
	@FUZZ_SEEDS="$(FUZZ_SEEDS)" FUZZ_CALLS="$(FUZZ_CALLS)" cmake --build "$(BUILD)" --target fuzz

# Seeded hostile flash images through the JFFS2 and UBIFS host harnesses
# (FLASH_FUZZ_SEEDS images each, default 2000; make test runs a short set).
# Ends with each harness's count of the images it ran.
flash-fuzz: build
	@cd "$(BUILD)" && ZAVIK_FLASH_FUZZ_SEEDS="$(or $(FLASH_FUZZ_SEEDS),2000)" ctest -L flash-fuzz --output-on-failure -j "$(JOBS)"
	@grep -h "flash fuzz: .*images" "$(BUILD)/Testing/Temporary/LastTest.log"

# The seeded model test of IPv6 routers' standing over a long run
# (RA_MODEL_SEQUENCES sequences from RA_MODEL_SEED, default 20000 from 1).
RA_MODEL_SEQUENCES ?= 20000
RA_MODEL_SEED ?= 1
ra-model: configure
	@cmake --build "$(BUILD)" -j "$(JOBS)" --target net_ip6_route_conf_test
	@ZAVIK_RA_MODEL_SEQUENCES=$(RA_MODEL_SEQUENCES) ZAVIK_RA_MODEL_SEED=$(RA_MODEL_SEED) \
	  "$(BUILD)/tests/net_ip6_route_conf_test" --gtest_filter='Ip6RouteConf.SeededHearingsKeepTheRoutersAModelRanksHighest'

clean:
	rm -rf "$(BUILD)" "$(SAN_BUILD)"
