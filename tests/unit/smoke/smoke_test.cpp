/*
 * Compiles against the snapshots header and checks that snapshotFiles has four entries.
 */
#include <gtest/gtest.h>
#include "snapshots/snapshots.h"
TEST(Smoke, Builds) { EXPECT_EQ(mirel::snapshotFiles.size(), 4u); }
