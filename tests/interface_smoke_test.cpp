/*
 * Checks that flat-interface calls given a null session return their failure values without
 * crashing, and that the version string is fixed.
 */
#include <gtest/gtest.h>

#include "orvane_engine.h"

TEST(Interface, NullHandlesGiveFailureValues) {
    EXPECT_EQ(engine_image_count(nullptr), 0);
    EXPECT_STREQ(engine_get_setting(nullptr, "x"), "");
    EXPECT_EQ(engine_run(nullptr, "", "", "", ""), -1);
    EXPECT_STREQ(engine_last_json(nullptr), "");
    EXPECT_STREQ(engine_detections_json(nullptr, 0), "[]");
    engine_destroy(nullptr);
}

TEST(Interface, VersionIsFixed) { EXPECT_STREQ(engine_version(), "0.2.1"); }
