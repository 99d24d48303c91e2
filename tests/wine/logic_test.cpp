// The game's logic tests built for Windows, run under Wine: the board, the
// patterns and whole games on the memory backend, and the layer's drawing,
// scales and press slots with the text through GDI, as the Windows
// program's compiler, C library and text make them.
#include <gtest/gtest.h>

#include "winharness.h"
#include "xharness.h"

namespace {

using namespace std::chrono_literals;

void passes_under_wine(const char* exe) {
    winharness::desktop wine;
    xharness::process tests(wine.command({exe, "--gtest_brief=1"}), wine.environment());
    const std::optional<int> status = tests.wait(240s);
    EXPECT_EQ(status, std::optional<int>(0)) << tests.pending_stdout() << tests.stderr_text();
}

TEST(Logic, GameTestsPassUnderWine) { passes_under_wine(GAME_TESTS_EXE); }
TEST(Logic, PlatformTestsPassUnderWine) { passes_under_wine(PLATFORM_TESTS_EXE); }

}  // namespace
