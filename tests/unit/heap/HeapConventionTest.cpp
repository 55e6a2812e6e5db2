// This program carries the agent's replacement allocation functions.
#include <gtest/gtest.h>

#include "agent/HeapConvention.h"
#include "framework/ComponentLoader.h"
#include "tests/unit/agent/FakeModules.h"

namespace {

TEST(HeapConvention, ProgramBlocksAreZeroFilledFromThePrivateHeap) {
  g_hHeap = HeapCreate(0, 0x2000, 0);
  ASSERT_NE(g_hHeap, nullptr);
  auto* block = new unsigned char[64];
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  delete[] block;
  HeapDestroy(g_hHeap);
  g_hHeap = nullptr;
}

TEST(HeapConvention, ModuleObjectsSurviveTheHeapsDestruction) {
  FakeModules fakes;
  g_hHeap = HeapCreate(0, 0x2000, 0);
  IProductEx* product = CreateProductEx();  // made with the module's own operator new
  ASSERT_NE(product, nullptr);
  HeapDestroy(g_hHeap);
  g_hHeap = nullptr;
  fakes.Control("Utility").reportResult = 0;
  EXPECT_EQ(product->ReportResult(0x5B06110), 0u);
  product->Release();
  EXPECT_EQ(fakes.Control("Utility").interfaceReleases.load(), 1);
}

TEST(HeapConvention, BlocksOutsideTheHeapsLifeUseTheProcessHeap) {
  ASSERT_EQ(g_hHeap, nullptr);
  int* early = new int(7);
  g_hHeap = HeapCreate(0, 0x2000, 0);
  delete early;  // goes back to the heap it came from
  HeapDestroy(g_hHeap);
  g_hHeap = nullptr;
  int* late = new int(9);
  EXPECT_EQ(*late, 9);
  delete late;
}

}  // namespace
