#include "core/scope_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDisarmed)
{
    int runs = 0;
    {
        cm::ScopeGuard guard([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    auto early_return = [&](bool fail) {
        cm::ArmedScopeGuard undo([&] { ++runs; });
        if (fail)
            return;
        undo.disarm();
    };
    early_return(true);
    EXPECT_EQ(runs, 2);
    early_return(false);
    EXPECT_EQ(runs, 2);

    cm::ArmedScopeGuard armed([] {});
    EXPECT_TRUE(armed.is_armed());
    armed.disarm();
    EXPECT_FALSE(armed.is_armed());
}

}
