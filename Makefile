# Zeffra: two entry points, each working on a fresh Debian 12 machine as root.
#   make demo   install what is needed, build, run the updater on the demo machine
#   make demo-again  run it again on the machine the last demo left (the drive
#               then shows as already updated)
#   make demo-backup  save the demo drive's firmware (KQ26) before the demo
#               updates it; make demo-restore flashes it back afterwards
#   make test   install what is needed, build the debug preset, run every test
#   make test-real  the real Linux path on an emulated PC (QEMU; after make test)
#   make windows  cross-build build/windows/zeffra.exe and the packed demo
#               build/windows/zeffra-demo.exe (mingw-w64, static)
#   make fuzz   build the libFuzzer targets (clang) and run each for
#               FUZZ_SECONDS (60); fails on a finding (docs/reliability.md)

DEBIAN_PACKAGES := cmake ninja-build g++ make pkg-config git \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  nlohmann-json3-dev libcli11-dev libssl-dev libicu-dev \
  qt6-base-dev libgl-dev fonts-noto-cjk fonts-dejavu-core

# What the emulated PC of make test-real needs besides (the kernel itself is
# downloaded and unpacked into build/ by scripts/test-real).
REAL_PACKAGES := qemu-system-x86 busybox-static cpio xorriso jq xz-utils

# The Windows executables: the cross compilers, and Wine with a display
# server for their tests.
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 xvfb xauth

# The build of this machine whose zeffra-pack packs the Windows demo.
WINDOWS_HOST_PRESET ?= release
# ON also builds the Windows tests that run under Wine (make test does).
WINDOWS_WINE_TESTS ?= OFF

# What make fuzz needs besides: clang with libFuzzer and the sanitizers.
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := package_block firmware_file device_answers port_replies machine_file pack_description

DEMO_MACHINE := build/demo-machine
DEMO_BACKUP := build/demo-backup/kq26.bin

.PHONY: deps deps-real deps-windows deps-fuzz windows fuzz demo demo-again demo-backup demo-restore test test-real test-tsan test-faults release debug bench clean

# Installs the Debian packages of PACKAGES that are missing.
define install-missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install-missing,$(DEBIAN_PACKAGES))

deps-real:
	$(call install-missing,$(REAL_PACKAGES))

deps-windows:
	$(call install-missing,$(WINDOWS_PACKAGES))

# The packing programs come from this machine's build; the demo .exe is
# packed by them exactly as the Linux zeffra-demo is.
windows: deps deps-windows
	cmake --preset $(WINDOWS_HOST_PRESET)
	cmake --build --preset $(WINDOWS_HOST_PRESET) --target zeffra-pack zeffra-mkimage
	cmake --preset windows -DZEFFRA_HOST_TOOLS=$(CURDIR)/build/$(WINDOWS_HOST_PRESET)/tools \
	  -DZEFFRA_WINE_TESTS=$(WINDOWS_WINE_TESTS)
	cmake --build --preset windows

deps-fuzz:
	$(call install-missing,$(FUZZ_PACKAGES))

release: deps
	cmake --preset release
	cmake --build --preset release

debug: deps
	cmake --preset debug
	cmake --build --preset debug

# The demo runs on a copy of the bundled machine, so the example in the
# repository stays as it is and every run starts from the same state.
demo: release
	rm -rf $(DEMO_MACHINE) && cp -r examples/machines/demo $(DEMO_MACHINE)
	ZEFFRA_MACHINE=$(DEMO_MACHINE) ZEFFRA_TRACE=build/demo-trace.jsonl \
	  ./scripts/run-demo build/release $(DEMO_MACHINE)

# The same machine folder again: its drive's flash holds what the last run
# programmed.
demo-again: release
	[ -d $(DEMO_MACHINE) ] || cp -r examples/machines/demo $(DEMO_MACHINE)
	ZEFFRA_MACHINE=$(DEMO_MACHINE) ZEFFRA_TRACE=build/demo-trace.jsonl \
	  ./scripts/run-demo build/release $(DEMO_MACHINE)

# The demo drive's flash as the bundled machine holds it (KQ26), kept with
# its side file; zeffra-drives changes nothing on the machine.
demo-backup: release
	rm -rf $(DEMO_MACHINE) && cp -r examples/machines/demo $(DEMO_MACHINE)
	mkdir -p $(dir $(DEMO_BACKUP))
	build/release/tools/zeffra-drives --machine $(DEMO_MACHINE) --backup 0 $(DEMO_BACKUP)

# The backup flashed back onto the machine the last demo left: the drive
# reports KQ26 again. The backup's revision is older than the drive's, so
# the question whether to flash anyway is answered Yes.
demo-restore: release
	@[ -f $(DEMO_BACKUP) ] || { echo "No backup in $(DEMO_BACKUP): run make demo-backup first"; exit 1; }
	[ -d $(DEMO_MACHINE) ] || cp -r examples/machines/demo $(DEMO_MACHINE)
	rm -f build/demo-restore-trace.jsonl
	ZEFFRA_MACHINE=$(DEMO_MACHINE) ZEFFRA_UI=headless ZEFFRA_PRINT_WINDOWS=1 \
	  ZEFFRA_ANSWERS=@examples/machines/demo/restore-answers.txt ZEFFRA_TRACE=build/demo-restore-trace.jsonl \
	  build/release/zeffra-demo $(DEMO_BACKUP)
	build/release/tools/zeffra-drives --machine $(DEMO_MACHINE)

# After the suite, the Windows executables under Wine (scripts/test-windows),
# packed by the debug build's tools.
test: debug deps-windows
	$(MAKE) windows WINDOWS_HOST_PRESET=debug WINDOWS_WINE_TESTS=ON
	ctest --preset debug
	./scripts/test-windows build/debug

# The whole fault matrix (make test runs a seeded sample of it): every
# command of each flash family's clean update with every fault kind, under
# the debug preset's sanitizers; the tally goes to build/faults-report.md.
# One family may take long, so ctest's time limit is lifted.
test-faults: debug
	rm -f build/faults-report.md
	ZEFFRA_FAULTS=all ZEFFRA_FAULTS_REPORT=$(CURDIR)/build/faults-report.md \
	  ctest --test-dir build/debug -R 'FaultMatrix' -j2 --timeout 0 --output-on-failure
	cat build/faults-report.md

# Boots a PC under QEMU with two IDE DVD-ROM drives and runs the debug
# build's programs in it (scripts/test-real).
test-real: debug deps-real
	./scripts/test-real build/debug

# The suite under ThreadSanitizer (worker threads, the message pump).
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

# Each target runs FUZZ_SECONDS from its seeds (fuzz/corpus/<target>, read
# only) and what earlier runs found (build/fuzz/corpus/<target>). A crash, a
# sanitizer report, an input running over 25 s or memory over 2 GB stops it
# with the input saved in build/fuzz/findings/ and make fails.
fuzz: deps deps-fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz --target fuzz_targets -j2
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/findings; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=25 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/findings/$$t- \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t 2>build/fuzz/$$t.log \
	    || { tail -40 build/fuzz/$$t.log; echo "fuzz_$$t: finding, see build/fuzz/findings/"; exit 1; }; \
	  grep -E "stat::number_of_executed_units|Done" build/fuzz/$$t.log | tail -2; \
	done

# The cipher runs twice: on the AES-NI paths, then on the table paths with
# OpenSSL's AES-NI and SSSE3 code masked (OPENSSL_ia32cap, read as OpenSSL
# loads), so each path is compared with its own kind.
OPENSSL_TABLE_MASK := ~0x200000200000000

bench: release
	build/release/bench/cipher_bench
	OPENSSL_ia32cap="$(OPENSSL_TABLE_MASK)" build/release/bench/cipher_bench --path=table
	build/release/bench/image_bench
	build/release/bench/update_bench

clean:
	rm -rf build
