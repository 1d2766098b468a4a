# Quick start: `make run` builds the host program (and the driver module it
# loads) and the signal generator only, then plays a short generated test
# signal through the driver into the default machine's device, on a state
# folder of its own in the build's run folder (not the user's, which may
# hold another device or a run in progress); `make test` builds and runs the
# whole suite.
PRESET ?= release
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: all build run test clean deps-run deps-test

all: build

# The packages each job needs come from one list (.ci/packages); as root the
# missing ones are installed, otherwise the line printed names them.
deps-run:
	@.ci/ensure-packages run
deps-test:
	@.ci/ensure-packages test

# Configured again when the installed packages changed (make test installs
# the test tools after make run configured the build), so that the tests of
# a tool installed since are built with it, not to skip.
$(BUILD)/build.ninja: $(wildcard /var/lib/dpkg/status)
	cmake --preset $(PRESET)
	@touch $@

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

RUN := $(BUILD)/run

run: deps-run
	$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kt540 kt540-gen-signal
	mkdir -p $(RUN)
	$(BUILD)/gen/kt540-gen-signal --seconds 2 $(RUN)/test-signal.wav
	$(BUILD)/host/kt540 --state $(RUN)/state play $(RUN)/test-signal.wav --out $(RUN)/device-out.wav

test: deps-test
	$(MAKE) --no-print-directory build
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
