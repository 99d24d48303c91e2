// What the game's printouts and its picture say of its board, for the tests
// that play the real program in a window: the board's text form read and
// written, the move rule kept apart from the game's, the board area's
// pixels compared with a board or with the win message, and a picture of
// several device pixels a drawing pixel, at a whole or a fractional scale,
// read back at one.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "xharness.h"

namespace board_view {

constexpr std::uint32_t black = 0x000000, grey = 0x808080, yellow = 0xFFFF00;

struct board {
    int tab[5][5] = {};
};

// The printout of a board: five lines of digits and an empty line.
inline std::string text(const board& b) {
    std::string t;
    for (const auto& row : b.tab) {
        for (int cell : row) t += cell ? '1' : '0';
        t += '\n';
    }
    return t + '\n';
}

inline bool well_formed(const std::string& printout) {
    if (printout.size() != 31 || printout[30] != '\n') return false;
    for (int r = 0; r < 5; ++r) {
        if (printout[6 * r + 5] != '\n') return false;
        for (int c = 0; c < 5; ++c)
            if (printout[6 * r + c] != '0' && printout[6 * r + c] != '1') return false;
    }
    return true;
}

inline board parse(const std::string& printout) {
    board b;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) b.tab[r][c] = printout[6 * r + c] == '1';
    return b;
}

// Nothing but whole printouts, or nothing at all.
inline bool whole_printouts(const std::string& out) {
    if (out.size() % 31 != 0) return false;
    for (std::size_t at = 0; at < out.size(); at += 31)
        if (!well_formed(out.substr(at, 31))) return false;
    return true;
}

// The next six lines of standard output as they were written, or what came
// of them before the wait ran out: of a program, or of a page in a browser
// (anything that reads a line within a time).
template <class Output>
std::string next_printout(Output& game, std::chrono::milliseconds timeout) {
    std::string printout;
    for (int i = 0; i < 6; ++i) {
        const auto line = game.read_line(timeout);
        if (!line) break;
        printout += *line + '\n';
    }
    return printout;
}

// The four start patterns, as their printouts.
inline std::set<std::string> start_patterns() {
    std::set<std::string> patterns;
    for (const std::vector<int>& lit : {std::vector<int>{10, 12, 14},
                                        {11, 16, 21},
                                        {2, 6, 8, 10, 12, 14, 16, 18, 22},
                                        {0, 1, 2, 3, 5, 9, 10, 14, 15, 19, 20, 21, 22, 23}}) {
        board b;
        for (int i : lit) b.tab[i / 5][i % 5] = 1;
        patterns.insert(text(b));
    }
    return patterns;
}

// The move rule, kept apart from the game's: the cell and its orthogonal
// neighbours flip.
inline board pressed(board b, int r, int c) {
    for (auto [dr, dc] : {std::pair{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}})
        if (r + dr >= 0 && r + dr < 5 && c + dc >= 0 && c + dc < 5) b.tab[r + dr][c + dc] ^= 1;
    return b;
}

// Every pixel of the board area: the cells in their colours, 49 pixels
// square, and the nine grid lines; the bottom row, where no line runs, is
// black but for the five vertical lines.
inline bool shows(const xharness::image& shot, const board& b) {
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x) {
            const bool line = x % 50 == 49 || (y % 50 == 49 && y < 249);
            const std::uint32_t want = line                    ? grey
                                       : y == 249              ? black
                                       : b.tab[y / 50][x / 50] ? yellow
                                                               : black;
            if (shot.at(x, y) != want) return false;
        }
    return true;
}

// Polls drawing() until want holds of the picture it gives, for at most
// within; the last picture in shot.
template <typename Drawing, typename Want>
bool see(const Drawing& drawing, xharness::image& shot, const Want& want,
         std::chrono::milliseconds within) {
    return xharness::wait_until(
        [&] {
            shot = drawing();
            return want(shot);
        },
        within);
}

// The picture once two looks apart agree, after it showed board b: what a
// press answered has all reached it.
template <typename Drawing>
xharness::image settled(const Drawing& drawing, const board& b, std::chrono::milliseconds apart,
                        std::chrono::milliseconds within) {
    xharness::image last, now;
    see(
        drawing, now,
        [&](const xharness::image& d) {
            const bool same = shows(d, b) && d.pixels == last.pixels;
            last = d;
            if (!same) std::this_thread::sleep_for(apart);
            return same;
        },
        within);
    return now;
}

// "YOU WIN!" on a black board area (two panel columns included): no cell
// and no grid line left, and nothing but black outside the text's box.
inline bool shows_win(const xharness::image& shot) {
    int bright = 0;
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 252; ++x) {
            const bool in_text = x >= 50 && x < 195 && y >= 118 && y < 139;
            if (in_text)
                bright += (shot.at(x, y) & 0xFF) > 0xC0;
            else if (shot.at(x, y) != black)
                return false;
        }
    return bright > 30;
}

// Where drawing pixel v's block of device pixels begins at a scale of
// scale120 / 120: v times the scale, rounded with halves up. Pixel v's block
// runs to where v + 1's begins, so that at 1.5 the blocks are 2, 1, 2, 1 ...
// device pixels wide, and a line or a cell edge never falls inside one.
// Kept apart from the layer's own rule, which it checks.
inline int block_start(int v, int scale120) { return (v * scale120 + 60) / 120; }

// How many drawing pixels a picture of size device pixels holds whole.
inline int drawing_size(int size, int scale120) {
    int v = 0;
    while (block_start(v + 1, scale120) <= size) ++v;
    return v;
}

// A picture at a scale of scale120 / 120, read one pixel a drawing pixel:
// the top-left of each block.
inline xharness::image one_per_block120(const xharness::image& shot, int scale120) {
    if (scale120 == 120) return shot;
    xharness::image drawing;
    drawing.width = drawing_size(shot.width, scale120);
    drawing.height = drawing_size(shot.height, scale120);
    for (int y = 0; y < drawing.height; ++y)
        for (int x = 0; x < drawing.width; ++x)
            drawing.pixels.push_back(shot.at(block_start(x, scale120), block_start(y, scale120)));
    return drawing;
}

// How many of the blocks of the drawing's box x0 <= x < x1, y0 <= y < y1
// are of more than one colour, at a scale of scale120 / 120: none where a
// picture of one pixel a drawing pixel was only enlarged.
inline long mixed_blocks120(const xharness::image& shot, int scale120, int x0, int y0, int x1,
                            int y1) {
    long mixed = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const int left = block_start(x, scale120), top = block_start(y, scale120);
            const std::uint32_t first = shot.at(left, top);
            bool one = true;
            for (int Y = top; Y < block_start(y + 1, scale120); ++Y)
                for (int X = left; X < block_start(x + 1, scale120); ++X)
                    one = one && shot.at(X, Y) == first;
            mixed += !one;
        }
    return mixed;
}

// The same at a whole-number scale: scale x scale device pixels a drawing
// pixel.
inline xharness::image one_per_block(const xharness::image& shot, int scale) {
    return one_per_block120(shot, 120 * scale);
}
inline long mixed_blocks(const xharness::image& shot, int scale, int x0, int y0, int x1, int y1) {
    return mixed_blocks120(shot, 120 * scale, x0, y0, x1, y1);
}

}  // namespace board_view
