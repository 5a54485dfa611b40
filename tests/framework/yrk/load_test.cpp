// A program that does not link the YRK core gets it loaded by ZocFactory.
#include <gtest/gtest.h>

#include "qam/ZocFactory.h"

TEST(YrkLoading, ZocFactoryLoadsTheCoreForTheYrkScheme) {
    vek::qam::ZocFactory factory;
    auto qam = factory.getQam("yrk://127.0.0.1:1/x");
    ASSERT_TRUE(qam);
    EXPECT_EQ(qam->getMiddleware(), "yrk");
}
