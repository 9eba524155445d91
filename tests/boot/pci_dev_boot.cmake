# The PCI device services on emulated functions (tests/kernel/
# pci_dev_selftest.cpp): generic-qca9558 with a function on each link, one
# refusing D3hot, one silent for 70 s after a function-level reset.
zavik_selftest(pci_dev_power_reset pci_dev_power_reset --board generic-qca9558
  --emu-arg=--pcie-reset --emu-arg=released
  --emu-arg=--pci --emu-arg=0=168c:0033,pm,pcie,flr --emu-arg=--pci-fault --emu-arg=0=d3hot-refused
  --emu-arg=--pci --emu-arg=1=168c:0033,pm,pcie,flr --emu-arg=--pci-fault --emu-arg=1=flr-dead:70s
  --expect "^pci 0000:00:00.0: Refused to change power state, currently in D0$"
  --expect "^pci 0000:01:00.0: invalid power transition \\(from state 3 to 2\\)$"
  --expect "^pci 0000:01:00.0: not ready 1123ms after FLR[;] waiting$"
  --expect "^pci 0000:01:00.0: not ready 65635ms after FLR[;] giving up$")
# generic-ar7161: 168c:0030 behind the bridge at slot 18 gets no secondary
# bus reset; 168c:0029 behind the bridge at slot 20 does.
zavik_selftest(pci_dev_bus_reset pci_dev_bus_reset --board generic-ar7161
  --emu-arg=--pci --emu-arg=18=bridge --emu-arg=--pci --emu-arg=18/2=168c:0030
  --emu-arg=--pci --emu-arg=20=bridge --emu-arg=--pci --emu-arg=20/1=168c:0029)
