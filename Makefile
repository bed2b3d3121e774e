# The two commands a newcomer needs: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DKESTAL_WERROR=ON

.PHONY: deps configure build test demo bench package release fuzz webapp-js clean asan format \
  format-check release-executables

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Builds only what the demo runs: kestal and kestal-sandbox. The demo packs its npm packages.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo_programs
	bash scripts/demo.sh $(BUILD_DIR)/kestal $(BUILD_DIR)/src/sandbox/kestal-sandbox

# @kestal-network/cli and the platform package of this machine, holding this build's kestal.
package: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target npm_package
	@cat $(BUILD_DIR)/npm-package/integrity.txt

# Every npm package of a release into $(BUILD_DIR)/release/, with integrity.txt listing each
# archive's SHA-512 integrity string: the portable executables first, when the script that
# builds them is there.
release: configure
	if [ -f scripts/release-binaries.sh ]; then bash scripts/release-binaries.sh $(BUILD_DIR); fi
	cmake --build $(BUILD_DIR) --target npm_release

# The portable, fully static executables for linux-x64 and linux-arm64, in
# $(BUILD_DIR)/release/linux-<cpu>/kestal; `make test` then checks them.
release-executables:
	bash scripts/install-deps.sh release
	bash scripts/release-binaries.sh $(BUILD_DIR)

bench: build
	bash bench/run.sh $(BUILD_DIR)

# Every fuzz target for FUZZ_SECONDS each (clang 16 is installed when missing);
# FUZZ_TARGETS picks some ("decimal url_rules").
FUZZ_SECONDS ?= 60
fuzz:
	bash scripts/install-deps.sh fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_TARGETS)

# The web-app generator's app.js for every card of the fuzz corpus, checked by node.
webapp-js: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target webapp_js_dump
	bash scripts/check-webapp-js.sh $(BUILD_DIR)

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer; benchmarks are not built.
asan:
	$(MAKE) test BUILD_DIR=build-asan \
	  CMAKE_FLAGS="-DKESTAL_WERROR=ON -DKESTAL_SANITIZE=ON -DKESTAL_BENCH=OFF"

# Lays out every C++ file as .clang-format says; format-check only reports.
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	bash scripts/check-format.sh --all

clean:
	rm -rf $(BUILD_DIR)
