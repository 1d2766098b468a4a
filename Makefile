# Quick start: `make run` plays the main job on the default simulated device,
# `make test` builds and runs the whole suite.
PRESET ?= release
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: all build run test clean

all: build

$(BUILD)/build.ninja:
	cmake --preset $(PRESET)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/host/kt540 info

test: build
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
