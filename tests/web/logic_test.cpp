// The game's logic tests built for the browser, each program a page of its
// own run in Chromium: the board, the patterns and whole games on the
// memory backend, and the layer's drawing, scales and press slots with the
// browser's own text, as the page's compiler, C library and text make them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "webharness.h"

namespace {

using namespace std::chrono_literals;

// The page has one thread, as the game's page has: the tests that press,
// rescale or read the canvas from a second thread are the threaded systems'
// alone.
constexpr char one_thread_only[] =
    "-Presses.PresserAndPollerOnTwoThreads:ScaledGame.RescaledByAnotherThreadWhileItPlays"
    ":Canvas.DrawingWaitsWhileTheServerReads";

// One browser for both programs, each opened in the tab in turn.
class Logic : public testing::Test {
protected:
    static void SetUpTestSuite() { browser = std::make_unique<webharness::chromium>(); }
    static void TearDownTestSuite() { browser.reset(); }

    static void passes_in_a_page(const char* page) {
        browser->open(webharness::file_url(page) +
                      "#--gtest_brief=1 --gtest_filter=" + one_thread_only);
        std::string output;
        for (;;) {
            const auto line = browser->read_line(240s);
            ASSERT_TRUE(line) << "no end within four minutes\n" << output;
            if (line->rfind("exit ", 0) == 0) {
                EXPECT_EQ(*line, "exit 0") << output;
                break;
            }
            output += *line + '\n';
        }
    }

    static std::unique_ptr<webharness::chromium> browser;
};
std::unique_ptr<webharness::chromium> Logic::browser;

TEST_F(Logic, GameTestsPassInChromium) { passes_in_a_page(GAME_TESTS_PAGE); }
TEST_F(Logic, PlatformTestsPassInChromium) { passes_in_a_page(PLATFORM_TESTS_PAGE); }

}  // namespace
