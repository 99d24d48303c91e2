// The press slots on the memory backend: every press that comes while the
// game waits is handled in order, those that come while it is busy collapse
// into the newest, kinds are kept apart, the double-click rule, and a
// presser thread beside a poller.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "graphics.h"
#include "memory.h"

namespace {

struct taken {
    int x, y;
};

taken take(int kind) {
    taken t{};
    getmouseclick(kind, t.x, t.y);
    return t;
}

class Presses : public ::testing::Test {
protected:
    void SetUp() override {
        memory::reset();
        initwindow(390, 250, "test");
    }
};

TEST_F(Presses, NoneWaitingGivesMinusOne) {
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDOWN));
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDBLCLK));
    const taken t = take(WM_LBUTTONDOWN);
    EXPECT_EQ(t.x, -1);
    EXPECT_EQ(t.y, -1);
}

TEST_F(Presses, NewestReplacesAWaitingPressAndTakingEmptiesTheSlot) {
    memory::press(10, 20, 1000);
    memory::press(200, 100, 3000);
    EXPECT_TRUE(ismouseclick(WM_LBUTTONDOWN));
    EXPECT_TRUE(ismouseclick(WM_LBUTTONDOWN));  // asking does not take
    const taken t = take(WM_LBUTTONDOWN);
    EXPECT_EQ(t.x, 200);
    EXPECT_EQ(t.y, 100);
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDOWN));
    EXPECT_EQ(take(WM_LBUTTONDOWN).x, -1);
}

// What the game does and what the window hands it, step by step, and the
// presses the game then takes, in order. A press is a cell of its own so
// that none is half of a double-click; its time is a second after the one
// before unless the step gives one.
struct step {
    enum kind { ask, press, take, draw, sleep } what;
    int cell = 0;
    std::uint32_t time_ms = 0;
};

TEST(PressQueue, KeepsWhatCameWhileTheGameWaitedAndCollapsesTheRest) {
    using s = step;
    auto p = [](int cell, std::uint32_t time_ms = 0) { return s{s::press, cell, time_ms}; };
    std::vector<step> flood{{s::ask}};
    for (int i = 0; i < 20; ++i) flood.push_back(p(i));
    const struct {
        const char* what;
        std::vector<step> steps;
        std::vector<int> taken;
    } cases[] = {
        {"busy from the start: the newest", {p(1), p(2), p(3)}, {3}},
        {"waiting: a batch in order", {{s::ask}, p(1), p(2), p(3)}, {1, 2, 3}},
        {"woken by the first, not yet taken: both", {{s::ask}, p(1), {s::ask}, p(2)}, {1, 2}},
        {"busy from the take until the next ask",
         {{s::ask}, p(1), {s::take}, p(2), p(3), {s::ask}, p(4)},
         {1, 3, 4}},
        {"waited ones stay, busy ones behind them collapse",
         {{s::ask}, p(1), p(2), {s::take}, p(3), p(4)},
         {1, 2, 4}},
        {"drawing is busy", {{s::ask}, {s::draw}, p(1), p(2)}, {2}},
        {"a delay is busy", {{s::ask}, {s::sleep}, p(1), p(2), p(3)}, {3}},
        {"a full queue keeps its first and its newest",
         flood,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 19}},
        // Made a second and more before they arrive, going by the
        // arrival of the press before them: the process was stopped.
        // They collapse; the press made after it is woken does not.
        {"stalled presses collapse, the next one queues",
         {{s::ask},
          p(0, 10000),
          {s::take},
          {s::ask},
          p(1, 6000),
          p(2, 7000),
          p(3, 8000),
          p(4, 10100)},
         {0, 3, 4}},
    };
    for (const auto& c : cases) {
        memory::reset();
        initwindow(390, 250, "test");
        std::vector<int> taken;
        std::uint32_t clock = 1000;
        auto take_one = [&] {
            int x = -1, y = -1;
            getmouseclick(WM_LBUTTONDOWN, x, y);
            if (x >= 0) taken.push_back(x / 10);
        };
        for (const step& st : c.steps) {
            switch (st.what) {
            case s::ask:
                ismouseclick(WM_LBUTTONDOWN);
                break;
            case s::press:
                clock = st.time_ms ? st.time_ms : clock + 1000;
                memory::press(10 * st.cell, 10, clock);
                break;
            case s::take:
                take_one();
                break;
            case s::draw:
                bar(0, 0, 1, 1);
                break;
            case s::sleep:
                delay(10);
                break;
            }
        }
        while (ismouseclick(WM_LBUTTONDOWN)) take_one();
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

TEST_F(Presses, DoubleClickGoesToItsOwnSlot) {
    memory::press(30, 40, 1000);
    memory::press(31, 41, 1100);
    EXPECT_TRUE(ismouseclick(WM_LBUTTONDBLCLK));
    const taken first = take(WM_LBUTTONDOWN);
    EXPECT_EQ(first.x, 30);
    EXPECT_EQ(first.y, 40);
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDOWN));
    const taken second = take(WM_LBUTTONDBLCLK);
    EXPECT_EQ(second.x, 31);
    EXPECT_EQ(second.y, 41);
}

TEST(DoubleClickRule, DecidesByTimeDistanceAndHistory) {
    struct press {
        int x, y;
        unsigned time;
    };
    const struct {
        const char* what;
        std::vector<press> presses;
        int downs, doubles;  // presses that went to each kind
    } cases[] = {
        {"single press", {{100, 100, 1000}}, 1, 0},
        {"same pixel at once", {{100, 100, 1000}, {100, 100, 1000}}, 1, 1},
        {"at 500 ms", {{100, 100, 1000}, {100, 100, 1500}}, 1, 1},
        {"at 501 ms", {{100, 100, 1000}, {100, 100, 1501}}, 2, 0},
        {"2 px away in x and y", {{100, 100, 1000}, {102, 98, 1100}}, 1, 1},
        {"3 px away in x", {{100, 100, 1000}, {103, 100, 1100}}, 2, 0},
        {"3 px away in y", {{100, 100, 1000}, {100, 97, 1100}}, 2, 0},
        {"third quick press starts afresh",
         {{100, 100, 1000}, {100, 100, 1100}, {100, 100, 1200}},
         2,
         1},
        {"fourth makes a second double",
         {{100, 100, 1000}, {100, 100, 1100}, {100, 100, 1200}, {100, 100, 1300}},
         2,
         2},
        {"measured from the previous press, not the first",
         {{100, 100, 1000}, {110, 100, 1400}, {110, 100, 1800}},
         2,
         1},
    };
    for (const auto& c : cases) {
        memory::reset();
        initwindow(390, 250, "test");
        int downs = 0, doubles = 0;
        for (const press& p : c.presses) {
            memory::press(p.x, p.y, p.time);
            // Take each press as it comes so that replaced ones are counted.
            if (take(WM_LBUTTONDOWN).x >= 0) ++downs;
            if (take(WM_LBUTTONDBLCLK).x >= 0) ++doubles;
        }
        EXPECT_EQ(downs, c.downs) << c.what;
        EXPECT_EQ(doubles, c.doubles) << c.what;
    }
}

// One thread presses while another asks and takes, as the window thread and
// the game thread do. Every press is either taken or replaced by a newer
// one; the last is never lost, and coordinates never tear.
TEST_F(Presses, PresserAndPollerOnTwoThreads) {
    constexpr int presses = 20000;
    std::atomic<bool> done{false};
    std::thread presser([&] {
        for (int i = 1; i <= presses; ++i)
            // 10 px apart and 1 s apart: never a double-click.
            memory::press(i % 39 * 10, i % 25 * 10, static_cast<unsigned>(i) * 1000u);
        done = true;
    });
    int taken_count = 0;
    int last_x = -1, last_y = -1;
    while (!done || ismouseclick(WM_LBUTTONDOWN)) {
        if (!ismouseclick(WM_LBUTTONDOWN)) continue;
        const taken t = take(WM_LBUTTONDOWN);
        ASSERT_GE(t.x, 0);
        // x and y come from the same press.
        bool matches = false;
        for (int i = t.x / 10; i <= presses && !matches; i += 39) matches = i % 25 * 10 == t.y;
        ASSERT_TRUE(matches) << t.x << ", " << t.y;
        last_x = t.x;
        last_y = t.y;
        ++taken_count;
    }
    presser.join();
    EXPECT_GT(taken_count, 0);
    EXPECT_EQ(last_x, presses % 39 * 10);
    EXPECT_EQ(last_y, presses % 25 * 10);
    EXPECT_FALSE(ismouseclick(WM_LBUTTONDBLCLK));
}

}  // namespace
