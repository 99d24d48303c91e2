// A smoke run of the game's page in Firefox ESR, headless, through
// Marionette: it starts from file:// with a pattern and its title, takes a
// press and shows the board it prints.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "board_view.h"
#include "webharness.h"

namespace {

using namespace std::chrono_literals;
using namespace board_view;

TEST(Firefox, StartsTakesAPressAndShowsItsBoard) {
    webharness::firefox browser;
    browser.open(webharness::file_url(PEXALIN_PAGE));
    const std::string first = next_printout(browser, 20s);
    ASSERT_TRUE(well_formed(first)) << "\"" << first << "\"\n" << browser.stderr_text();
    // The window, and its caption, are there once the game prints; the
    // browser's own record of the title may follow a moment later.
    std::string title;
    EXPECT_TRUE(xharness::wait_until(
        [&] { return (title = browser.title()) == "Pexalin Game by Quorvel"; }, 5s))
        << "the title is \"" << title << "\"";
    board now = parse(first);
    xharness::image shot;
    EXPECT_TRUE(xharness::wait_until([&] { return shows(shot = browser.screenshot(), now); }, 20s))
        << "the first board never showed";

    browser.click(175, 75);
    now = pressed(now, 1, 3);
    EXPECT_EQ(next_printout(browser, 20s), text(now));
    EXPECT_TRUE(xharness::wait_until([&] { return shows(shot = browser.screenshot(), now); }, 20s))
        << "the pressed board never showed";
}

}  // namespace
