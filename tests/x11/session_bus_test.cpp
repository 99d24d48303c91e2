// The game on an X display with no session bus to be had, as over ssh -X,
// from a bare startx or from a script: it starts as quickly as anywhere,
// four at once too, and leaves nothing of its making running after it ends
// (a bus launched through the X server would stay until the server ends).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "xharness.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using xharness::env_change;
using xharness::process;

// For whatever a loaded machine may take; a wait ends as soon as its
// condition holds.
constexpr auto generous = 20s;
// How soon a game must show its first board; with a bus launched for it
// through the X server, all but one of several games started together
// waited three seconds more.
constexpr auto prompt = 1s;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that the game started, found by a mark in the environment that
// the game was given and everything it starts inherits: other tests' buses
// (the KWin tests start their own) and other games carry none.
struct stray {
    pid_t pid;
    std::string command;
};

class WithNoSessionBus : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/pexalin-nobus-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        runtime_dir = dir;
        mark = "PEXALIN_TEST_MARK=" + std::to_string(getpid()) + "-" + runtime_dir.substr(19);
    }

    void TearDown() override {
        games.clear();
        // Whatever the game left behind is ended here, whether or not the
        // test found it, so that it does not outlive the test too.
        for (const stray& s : strays()) kill(s.pid, SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir, ignored);
    }

    // No bus named, and none in the runtime directory, which is the
    // game's own and empty.
    std::vector<env_change> environment() const {
        const std::size_t is = mark.find('=');
        return xharness::game_environment({{"DISPLAY", server.display()},
                                           {"WAYLAND_DISPLAY", std::nullopt},
                                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                           {"XDG_RUNTIME_DIR", runtime_dir},
                                           {mark.substr(0, is), mark.substr(is + 1)}});
    }

    process& start_game() {
        games.push_back(
            std::make_unique<process>(std::vector<std::string>{PEXALIN_PATH}, environment()));
        return *games.back();
    }

    // Every running process that carries the mark, but the games.
    std::vector<stray> strays() const {
        std::vector<stray> found;
        DIR* proc = opendir("/proc");
        if (!proc) return found;
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            bool game = false;
            for (const auto& g : games) game = game || g->pid() == pid;
            if (game) continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            const std::string environ = read_file(base + "/environ");
            if (environ.find('\0' + mark + '\0') == std::string::npos &&
                environ.rfind(mark + '\0', 0) != 0)
                continue;
            // An ended process that its parent has not yet reaped runs no
            // more.
            const std::string stat = read_file(base + "/stat");
            const std::size_t paren = stat.rfind(')');
            if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) continue;
            std::string command = read_file(base + "/cmdline");
            for (char& c : command)
                if (c == '\0') c = ' ';
            found.push_back({pid, command});
        }
        closedir(proc);
        return found;
    }

    // The strays, one a line, for a failure's message.
    static std::string list(const std::vector<stray>& found) {
        std::string text;
        for (const stray& s : found) text += "\n  " + std::to_string(s.pid) + " " + s.command;
        return text;
    }

    xharness::server server;
    std::string runtime_dir;
    std::string mark;
    std::vector<std::unique_ptr<process>> games;
};

// The lines of a board up to its empty line, or false if it does not come
// within timeout.
bool read_board(process& game, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        const std::optional<std::string> line = game.read_line(std::max(left, 0ms));
        if (!line) return false;
        if (line->empty()) return true;
    }
}

TEST_F(WithNoSessionBus, TheClosedGameLeavesNothingRunning) {
    process& game = start_game();
    ASSERT_TRUE(read_board(game, generous)) << game.stderr_text();
    Display* x = server.connection();
    const Window window = xharness::find_window(x, game.pid(), generous);
    ASSERT_NE(window, None) << "the game's window never showed";
    xharness::close_window(x, window);
    ASSERT_EQ(game.wait(generous), std::optional<int>(0)) << game.stderr_text();

    // Anything on its way out as the game ended has a moment to go.
    std::vector<stray> left;
    xharness::wait_until(
        [&] {
            left = strays();
            return left.empty();
        },
        1s);
    EXPECT_TRUE(left.empty()) << "still running after the game ended:" << list(left);
}

TEST_F(WithNoSessionBus, FourGamesStartedTogetherEachShowTheFirstBoardWithinASecond) {
    const auto started = clock_type::now();
    for (int n = 0; n < 4; ++n) start_game();
    // Each game's board is read as it comes, whichever comes first, so
    // that one slow game does not hold up the clock of the others.
    std::array<std::optional<clock_type::duration>, 4> shown;
    const auto deadline = started + generous;
    for (int left = 4; left > 0 && clock_type::now() < deadline;) {
        for (std::size_t n = 0; n < games.size(); ++n) {
            if (shown[n]) continue;
            // The shortest wait that reads: the harness counts whole
            // milliseconds left.
            const std::optional<std::string> line = games[n]->read_line(2ms);
            if (!line || !line->empty()) continue;
            shown[n] = clock_type::now() - started;
            --left;
        }
    }
    for (std::size_t n = 0; n < games.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "game " << n + 1);
        ASSERT_TRUE(shown[n]) << "no first board: " << games[n]->stderr_text();
        EXPECT_LE(std::chrono::duration<double>(*shown[n]).count(),
                  std::chrono::duration<double>(prompt).count())
            << "seconds from the start to the first board";
    }
}

}  // namespace
