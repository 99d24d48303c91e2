// Long runs of the game on the memory backend: a hundred thousand presses
// and ten thousand games, and a million text style changes, must leave
// resident memory, open files, the game's stack depth and the drawing that
// the canvas keeps where they were.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "board.h"
#include "clearing.h"
#include "game.h"
#include "graphics.h"
#include "memory.h"

namespace {

// A figure of /proc/self/status, such as VmRSS, in bytes.
long status_bytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == name + ":" && status >> kib) return kib * 1024;
        status.ignore(1 << 16, '\n');
    }
    return -1;
}

// Bytes allocated and not freed, as the allocator counts them: the exact
// measure of a leak, where resident memory moves by whole pages.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count; it keeps no count that mallinfo2 could see.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long>(mallinfo2().uordblks);
#endif
}

int open_files() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// What a run may use up, and must not.
struct usage {
    // Resident heap and stacks; not the code of the program and its
    // libraries, which is paged in as code paths run for the first time.
    long rss_anon = status_bytes("RssAnon");
    long vm_rss = status_bytes("VmRSS");
    long heap = heap_in_use();
    int files = open_files();
};

std::ostream& operator<<(std::ostream& out, const usage& u) {
    return out << "resident " << u.vm_rss / 1024 << " KiB (heap and stacks " << u.rss_anon / 1024
               << " KiB), heap in use " << u.heap << " bytes, " << u.files << " open files";
}

// Growth that is no leak: a few blocks of the libraries' own bookkeeping,
// and for resident memory a few pages. An allocation lost once a game, let
// alone once a press, comes to far more.
constexpr long tolerated_heap_growth = 4L * 1024;
constexpr long tolerated_resident_growth = 64L * 1024;

void expect_nothing_used_up(const usage& before, const usage& after) {
    EXPECT_LE(after.heap - before.heap, tolerated_heap_growth);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory back on purpose, to catch its use.
    EXPECT_LE(after.rss_anon - before.rss_anon, tolerated_resident_growth);
#endif
    EXPECT_EQ(after.files, before.files);
}

// Standard output for the game while it plays: each printout counted,
// nothing kept, so that a long run does not flood the test's log.
class counting_sink : public std::streambuf {
public:
    std::size_t chars = 0;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++chars;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        chars += static_cast<std::size_t>(n);
        return n;
    }
};

constexpr std::size_t printout_chars = 5 * 6 + 1;

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the soak runs on one thread, where ThreadSanitizer has nothing to "
                        "find, and its slowing of every pixel drawn would make it take minutes";
#endif
        memory::reset();
        initwindow(390, 250, "Pexalin Game by Quorvel", 0, 0, false, true);
        std::srand(1);
        move = 0;
        saved = std::cout.rdbuf(&sink);
        // The game's stack at each win, seen from inside the win message.
        memory::ondelay([this](int) {
            const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
            if (wins == 0) first_win_frame = frame;
            last_win_frame = frame;
            deepest_win_frame = std::min(deepest_win_frame, frame);
            ++wins;
            // The backend's record of delays is the tests', not the game's.
            memory::forgetdelays();
        });
        newgame();
    }
    void TearDown() override {
        if (saved) std::cout.rdbuf(saved);
        memory::reset();
    }

    // Presses a second apart, so that none is half of a double-click.
    void press(int x, int y) {
        memory::press(x, y, clock += 1000);
        waitpress();
        handlepress();
        ++presses;
        most_kept = std::max(most_kept, memory::operations());
    }
    void pressat(int cell) { press(50 * (cell % 5) + 25, 50 * (cell / 5) + 25); }

    // A few presses on random cells, then a win by a clearing sequence or a
    // reset, by turns.
    void playgame() {
        for (int i = 0; i < 5; ++i) pressat(static_cast<int>(random() % 25));
        if (games() % 2 == 0) {
            const auto solution = clearing(tab);
            ASSERT_TRUE(solution.has_value()) << "a board the presses cannot clear";
            const long before = wins;
            for (int cell : *solution) pressat(cell);
            ASSERT_EQ(wins, before + 1) << "the clearing presses did not win";
        } else {
            press(300, 10);
            ++resets;
        }
    }
    long games() const { return wins + resets; }

    counting_sink sink;
    std::streambuf* saved = nullptr;
    std::mt19937 random{7};
    std::uint32_t clock = 0;
    long presses = 0;
    long resets = 0;
    long wins = 0;
    std::uintptr_t first_win_frame = 0;
    std::uintptr_t last_win_frame = 0;
    std::uintptr_t deepest_win_frame = UINTPTR_MAX;
    // The most drawing operations the canvas kept after a press, to draw
    // the picture again at another scale.
    std::size_t most_kept = 0;
};

TEST_F(Soak, HundredThousandPressesAndTenThousandGamesUseNothingUp) {
    // Once-only allocations (glyph caches, stream buffers) are made during
    // the first games; the figures are taken after them.
    while (games() < 100) ASSERT_NO_FATAL_FAILURE(playgame());
    const usage before;
    const long presses_before = presses;
    const long games_before = games();

    while (presses - presses_before < 100000 || games() - games_before < 10000)
        ASSERT_NO_FATAL_FAILURE(playgame());

    const usage after;
    std::cout.rdbuf(saved);
    std::cout << "soak: " << presses - presses_before << " presses, " << games() - games_before
              << " games; " << wins << " wins and " << resets << " resets in all\n"
              << "soak: before: " << before << "\n"
              << "soak: after:  " << after << "\n"
              << "soak: frame inside the win message: 0x" << std::hex << first_win_frame
              << " at the first win, 0x" << last_win_frame << " at the last, deepest 0x"
              << deepest_win_frame << std::dec << "\n"
              << "soak: at most " << most_kept << " drawing operations kept\n";

    expect_nothing_used_up(before, after);
    // A game that started its successor from inside itself would sit deeper
    // on the stack with every win.
    EXPECT_EQ(last_win_frame, first_win_frame);
    EXPECT_EQ(deepest_win_frame, first_win_frame);
    // About what one picture of the game is made of: 25 cells, 9 grid
    // lines, the labels, the counter, the win message and a few partly
    // hidden.
    EXPECT_LE(most_kept, 48u);
    // Every press and every game start printed one whole board.
    EXPECT_EQ(sink.chars, printout_chars * static_cast<std::size_t>(1 + presses + wins));
}

TEST(TextStyle, AMillionChangesUseNothingUp) {
    memory::reset();
    initwindow(390, 250, "test");
    settextstyle(6, 0, 2);
    const usage before;
    for (int i = 0; i < 1000000; ++i) settextstyle(6, 0, 2);
    const usage after;
    std::cout << "text style: before: " << before << "\n"
              << "text style: after:  " << after << "\n";
    expect_nothing_used_up(before, after);
    memory::reset();
}

}  // namespace
