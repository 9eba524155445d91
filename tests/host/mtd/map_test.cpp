// The chip-driver registry and the simple accessors of a memory-mapped flash
// window, on a window in host memory.
#include <gtest/gtest.h>

#include <string.h>

#include <host/module.h>
#include <zavik/module.h>
#include <zavik/mtd/map.h>
#include <zavik/mtd/mtd.h>
#include <zavik/slab.h>

namespace zavik {
namespace {

module chip_module, later_module;
int probes, destroys;
map_info *probed;

mtd_info *fake_probe(map_info *map) {
  ++probes;
  probed = map;
  if (!map->size)
    return nullptr;
  auto *mtd = static_cast<mtd_info *>(kzalloc(sizeof(mtd_info), GFP_KERNEL));
  mtd->priv = map;
  return mtd;
}

void fake_destroy(mtd_info *) { ++destroys; }

mtd_chip_driver fake_chip = {fake_probe, fake_destroy, &chip_module, "fake_chip", {}};
mtd_chip_driver later_chip = {fake_probe, nullptr, &later_module, "fake_chip", {}};

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::module_reset();
    probes = destroys = 0;
    probed = nullptr;
  }
};

// Found by name with its module pinned during the probe only; a missing one
// is asked of the module loader, and a later registration of the same name
// comes first. map_destroy runs the driver's destroy and unpins it.
TEST_F(MapTest, ProbeByNameRequestsMissingDriversAndDestroyUnpins) {
  map_info map = {};
  map.size = 0x10000;
  EXPECT_EQ(do_map_probe("fake_chip", &map), nullptr);
  EXPECT_EQ(host::module_requests(), 1);
  EXPECT_EQ(probes, 0);

  // Loading the module registers the driver.
  auto prev = host::set_request_module_hook([](const char *name) {
    if (!strcmp(name, "fake_chip"))
      register_mtd_chip_driver(&fake_chip);
    return 0;
  });
  mtd_info *mtd = do_map_probe("fake_chip", &map);
  host::set_request_module_hook(prev);
  ASSERT_NE(mtd, nullptr);
  EXPECT_EQ(probed, &map);
  EXPECT_EQ(host::module_refs(&chip_module), 0) << "pinned only while probing";

  // A chip driver records itself in the map and keeps its module pinned.
  map.fldrv = &fake_chip;
  ASSERT_TRUE(try_module_get(&chip_module));
  map_destroy(mtd);
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(host::module_refs(&chip_module), 0);

  register_mtd_chip_driver(&later_chip);
  ASSERT_TRUE(try_module_get(&later_module));
  mtd = do_map_probe("fake_chip", &map);
  ASSERT_NE(mtd, nullptr);
  map.fldrv = &later_chip;
  map_destroy(mtd);  // no destroy routine
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(host::module_refs(&later_module), 0);
  unregister_mtd_chip_driver(&later_chip);

  // A probe that finds no chip gives NULL.
  map.size = 0;
  EXPECT_EQ(do_map_probe("fake_chip", &map), nullptr);
  unregister_mtd_chip_driver(&fake_chip);
  EXPECT_EQ(do_map_probe("fake_chip", &map), nullptr);
}

// One access of the bank width at virt + ofs; runs of bytes copied from the
// cached mapping when there is one, to the uncached one always.
TEST_F(MapTest, SimpleAccessorsUseTheBankWidthAndTheCachedMapping) {
  alignas(4) u8 window[16], cached[16];
  for (unsigned i = 0; i < 16; ++i) {
    window[i] = static_cast<u8>(0x10 + i);
    cached[i] = static_cast<u8>(0xa0 + i);
  }
  for (int width : {1, 2, 4}) {
    map_info map = {};
    map.virt = window;
    map.bankwidth = width;
    simple_map_init(&map);
    map_word w = map.read(&map, 4);
    u32 got = static_cast<u32>(w.x[0]);
    u32 native = 0;
    memcpy(&native, window + 4, static_cast<size_t>(width));
    EXPECT_EQ(got, native) << "width " << width;
    map_word d = {{width == 1 ? 0x5aul : width == 2 ? 0x5a5bul : 0x5a5b5c5dul}};
    map.write(&map, d, 8);
    u32 stored = 0;
    memcpy(&stored, window + 8, static_cast<size_t>(width));
    EXPECT_EQ(stored, static_cast<u32>(d.x[0])) << "width " << width;
    EXPECT_EQ(window[8 + width], 0x18 + width) << "one access only";
  }
  map_info map = {};
  map.virt = window;
  map.bankwidth = 4;
  simple_map_init(&map);
  u8 out[4];
  map.copy_from(&map, out, 0, 4);
  EXPECT_EQ(out[0], window[0]);
  map.cached = cached;
  map.copy_from(&map, out, 2, 4);
  EXPECT_EQ(out[0], 0xa2);
  const u8 in[3] = {1, 2, 3};
  map.copy_to(&map, 12, in, 3);
  EXPECT_EQ(window[12], 1);
  EXPECT_EQ(window[14], 3);
  EXPECT_EQ(cached[12], 0xac) << "writes go to the uncached mapping";
}

}  // namespace
}  // namespace zavik
