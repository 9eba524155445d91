# Thin front door: the real build is CMake + Ninja in $(BUILD).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@scripts/setup "$(BUILD)"

configure: setup
	@test -f "$(BUILD)/build.ninja" || cmake -S . -B "$(BUILD)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	@cmake --build "$(BUILD)" -j "$(JOBS)"

run: build
	@scripts/run "$(BUILD)"

test: build
	@cd "$(BUILD)" && ctest --output-on-failure -j "$(JOBS)"

bench: build
	@cmake --build "$(BUILD)" --target bench

clean:
	rm -rf "$(BUILD)"
