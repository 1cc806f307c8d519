#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace {

TEST(Log, LinesCarryDateTimeAndStayWholeAcrossThreads)
{
    std::vector<std::string> lines;
    cm::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                cm::logf("abrir o jogo: %v", cm::Error(cm::format("t%d i%d", t, i)));
        });
    for (auto& th : threads)
        th.join();
    cm::set_log_sink({});
    ASSERT_EQ(lines.size(), 200u);
    std::regex const shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} abrir o jogo: t\d i\d+\n$)");
    for (auto const& line : lines)
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}
