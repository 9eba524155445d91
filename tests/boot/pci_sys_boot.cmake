# The PCI files and per-device services (tests/kernel/pci_sys_selftest.cpp):
# generic-ar7241 with the 168c:0030 endpoint on its link, with power
# management, MSI, VPD (an identifier string of 0x20 bytes), a 5 GT/s link
# and a ROM; then the same card with a VPD flag that never flips.
set(ZAVIK_PCI_SYS_CARD 0=168c:0030,bar0=mem:64k,rom=2k,pm,msi,vpd=${CMAKE_CURRENT_SOURCE_DIR}/data/pci_vpd_id32.bin,pcie=ep,speed=2,width=1)
zavik_selftest(pci_sys_files pci_sys_files --board generic-ar7241 --emu-arg=--pci --emu-arg=${ZAVIK_PCI_SYS_CARD}
  --reject "board_pci_sysfs: FAILED")
zavik_selftest(pci_vpd_stuck pci_vpd_stuck --board generic-ar7241 --emu-arg=--pci --emu-arg=${ZAVIK_PCI_SYS_CARD}
  --emu-arg=--pci-fault --emu-arg=0=vpd-stuck
  --expect "^pci 0000:00:00\\.0: VPD access failed\\.  This is likely a firmware bug on this device\\.  Contact the card vendor for a firmware update$")
# The same card's configuration bytes, dumped from user space through sysfs,
# read by the host's lspci (Debian's pciutils).
zavik_boot_test(NAME boot.pci_config_dump
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/pci_dump_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          ${CMAKE_CURRENT_SOURCE_DIR}/data/pci_vpd_id32.bin)
# generic-ar7161 with a card alone behind each of two bridges: 168c:0030 gets
# no bus reset, 168c:0029 does.
zavik_selftest(pci_no_bus_reset pci_no_bus_reset --board generic-ar7161
  --emu-arg=--pci --emu-arg=17=bridge --emu-arg=--pci --emu-arg=17/2=168c:0029
  --emu-arg=--pci --emu-arg=18=bridge --emu-arg=--pci --emu-arg=18/2=168c:0030)
