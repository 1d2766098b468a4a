# Quick start: `make run` builds the host program (and the driver module it
# loads) and the signal generator only, then plays a short generated test
# signal straight into the default machine's device (channel 0); `make test`
# builds and runs the whole suite.
PRESET ?= release
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: all build run test clean

all: build

$(BUILD)/build.ninja:
	cmake --preset $(PRESET)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

RUN := $(BUILD)/run

run: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target kt540 kt540-gen-signal
	mkdir -p $(RUN)
	$(BUILD)/gen/kt540-gen-signal --seconds 2 $(RUN)/test-signal.wav
	$(BUILD)/host/kt540 play $(RUN)/test-signal.wav --out $(RUN)/device-out.wav

test: build
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
