# The SoC's PCI host controllers on the emulated boards (tests/kernel/
# pci_host_selftest.cpp): each boot registers its SoC's controllers from a
# late self-test, which scans them at once.

# generic-ar7241: the root complex comes out of reset and trains its link to
# an endpoint, which a module's driver then binds and unbinds; without one the
# link stays down and the bus is empty.
zavik_selftest(pci_ar7241 pci_ar724x_endpoint pci_module_driver --board generic-ar7241
  --emu-arg=--pci --emu-arg=0=168c:002a,bar0=mem:64k
  --expect "^registering PCI controller with io_map_base unset$"
  --expect "^PCI host bridge to bus 0000:00$"
  --expect "^pci 0000:00:00.0: using irq 40 for pin 1$"
  --expect "^zmod_pci: probe of 168c:002a$"
  --expect "^zmod_pci: remove after 2 probe\\(s\\)$"
  --reject "PCIe link is down")
# The AR7240 of qvpim: the endpoint keeps 0xffff in BAR 0 while its address
# reads back from the controller's copy, and still answers there.
zavik_selftest(pci_ar7240 pci_ar724x_endpoint --board qvpim
  --emu-arg=--pci --emu-arg=0=168c:002a,bar0=mem:64k --emu-arg=--pci-log --emu-arg=/dev/stderr
  --expect "^pci 0000:00:00.0: BAR 0: assigned \\[mem 0x10000000-0x1000ffff\\]$"
  --expect-emu "pcie0 cfg write 00:00\\.0 0x010 lanes f 0x0000ffff$"
  --expect-emu "pcie0 bar0 00:00\\.0 \\+0x0 0x00000001$")
zavik_selftest(pci_ar7241_nolink pci_ar724x_link_down --board generic-ar7241
  --expect "^ar724x-pci ar724x-pci: PCIe link is down$"
  --expect "^PCI host bridge to bus 0000:00$")

# generic-ar7161: an endpoint at slot 17 with an unsizable BAR 1, a bridge at
# slot 18 with an endpoint behind it, a function at slot 19 that never gets
# ready (given up after about a minute of the board's time); then the
# configuration read figure.
set(ZAVIK_PCI_AR7161_ARGS --board generic-ar7161
  --emu-arg=--pci --emu-arg=17=168c:0029,bar0=mem:64k,bar1=mem:4k --emu-arg=--pci-fault --emu-arg=17=bar-unsizable:1
  --emu-arg=--pci --emu-arg=18=bridge --emu-arg=--pci --emu-arg=18/2=168c:0030
  --emu-arg=--pci --emu-arg=19=168c:0031 --emu-arg=--pci-fault --emu-arg=19=never-ready)
zavik_selftest(pci_ar7161 pci_ar71xx_buses pci_bench ${ZAVIK_PCI_AR7161_ARGS}
  --expect "^pci 0000:00:11.0: \\[Firmware Bug\\]: reg 0x14: invalid BAR \\(can't size\\)$"
  --expect "^pci 0000:00:13.0: not ready after 1023ms[;] waiting$"
  --expect "^pci 0000:00:13.0: not ready after 65535ms[;] giving up$"
  --expect "^pci 0000:00:11.0: using irq 40 for pin 1$"
  --expect "^pci bench: configuration dword read through ar71xx-pci [0-9]+ instructions \\(budget 200\\)$")

# qvlyn-i registers the AR71xx controller in its board set-up: PCI start-up
# scans it before the self-test runs (300 ms of busy waits in the reset).
zavik_selftest(pci_qvlyni pci_startup_scan --board qvlyn --append "board=qvlyn-i" --max-insns 3000000000
  --emu-arg=--pci --emu-arg=17=168c:0029
  --expect "^registering PCI controller with io_map_base unset$"
  --expect "^pci 0000:00:11.0: using irq 42 for pin 1$")

# generic-qca9558: both root complexes found out of reset with a device each.
zavik_selftest(pci_qca9558 pci_qca955x_links --board generic-qca9558
  --emu-arg=--pcie-reset --emu-arg=released
  --emu-arg=--pci --emu-arg=0=168c:0033 --emu-arg=--pci --emu-arg=1=168c:0033
  --expect "^pci 0000:00:00.0: using irq 40 for pin 1$"
  --expect "^pci 0000:01:00.0: using irq 41 for pin 1$")

# The "bench" target: a configuration read through the AR71xx controller and
# the scan of a bus with one endpoint.
add_custom_target(pci-bench
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} pci_ar71xx_buses,pci_bench pci
          --board generic-ar7161 --pci 17=168c:0029 --pci 18=bridge --pci 18/2=168c:0030
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/selftest_bench.py $<TARGET_FILE:zavik-emu>
          ${ZAVIK_BENCH_ELF} pci_ar724x_endpoint pci --board generic-ar7241 --pci 0=168c:002a
  DEPENDS kernel zavik-emu VERBATIM)
add_dependencies(bench pci-bench)

# The boards whose own set-up registers the SoC's PCI controller, booted with
# the default image and a card plugged: the card shows in /proc/bus/pci from
# the shell. qvlyn-a: the AR71xx bus and the board's interrupt map; qvpim-c:
# the AR7240 root complex, registered by the wireless set-up from the
# calibration data (first word 0xa55a, an empty register list) and MAC in
# the hard configuration; qvkes-a "KES-A": both QCA9558 root complexes from
# power-on (the first one's start-up releases both, the second then trains
# its own link);
# qvtam-a "TAM-AU": the AR9344 root complex (the strap that --pci sets).
set(ZAVIK_PCI_QVPIMC_FLASH ${CMAKE_CURRENT_BINARY_DIR}/pci-qvpimc-flash.img)
set(ZAVIK_PCI_QVKESA_FLASH ${CMAKE_CURRENT_BINARY_DIR}/pci-qvkesa-flash.img)
set(ZAVIK_PCI_QVTAMA_FLASH ${CMAKE_CURRENT_BINARY_DIR}/pci-qvtama-flash.img)
add_custom_command(OUTPUT ${ZAVIK_PCI_QVPIMC_FLASH} ${ZAVIK_PCI_QVKESA_FLASH} ${ZAVIK_PCI_QVTAMA_FLASH}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/qv-flash-image.py ${ZAVIK_PCI_QVPIMC_FLASH}
          --mac 00:0c:42:00:00:30 --wlan-rle f8a55a00000000ffff00
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/qv-flash-image.py ${ZAVIK_PCI_QVKESA_FLASH}
          --size 0x10000 --board-name KES-A
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/qv-flash-image.py ${ZAVIK_PCI_QVTAMA_FLASH}
          --size 0x10000 --board-name TAM-AU
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/qv-flash-image.py)
add_custom_target(pci-flash-images ALL DEPENDS ${ZAVIK_PCI_QVPIMC_FLASH} ${ZAVIK_PCI_QVKESA_FLASH}
  ${ZAVIK_PCI_QVTAMA_FLASH})
# The same qvpim-c board in the test image: enabling the card gives it the
# board's wireless record as platform data.
zavik_selftest(pci_board_wmac pci_board_wmac --board qvpim --append "board=qvpim-c"
  --emu-arg=--flash --emu-arg=${ZAVIK_PCI_QVPIMC_FLASH} --emu-arg=--flash-private
  --emu-arg=--pci --emu-arg=0=168c:002a
  --expect "^pci 0000:00:00\\.0: fixup device configuration$")
function(zavik_pci_board name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "CARDS;EMU")
  zavik_boot_test(NAME boot.pci.board_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/pci_board_boot.py $<TARGET_FILE:zavik-emu>
            ${ZAVIK_KERNEL_ELF} ${arg_CARDS} -- ${arg_EMU})
endfunction()
zavik_pci_board(qvlyn CARDS --card 00:11.0=168c:0029
  EMU --board qvlyn --append board=qvlyn-a --pci 17=168c:0029)
zavik_pci_board(qvpim_c CARDS --card 00:00.0=168c:002a
  EMU --board qvpim --append board=qvpim-c --flash ${ZAVIK_PCI_QVPIMC_FLASH} --flash-private --pci 0=168c:002a)
zavik_pci_board(qvkesa CARDS --card 00:00.0=168c:0033 --card 01:00.0=168c:003c
  EMU --board qvkesa --flash ${ZAVIK_PCI_QVKESA_FLASH} --flash-private --pci 0=168c:0033 --pci 1=168c:003c)
zavik_pci_board(qvtama CARDS --card 00:00.0=168c:0030
  EMU --board qvtama --flash ${ZAVIK_PCI_QVTAMA_FLASH} --flash-private --pci 0=168c:0030)
