// What the game's printouts and its picture say of its board, for the tests
// that play the real program in a window: the board's text form read and
// written, the move rule kept apart from the game's, the board area's
// pixels compared with a board or with the win message, and a picture of
// several device pixels a drawing pixel read back at one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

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
// of them before the wait ran out.
inline std::string next_printout(xharness::process& game, std::chrono::milliseconds timeout) {
    std::string printout;
    for (int i = 0; i < 6; ++i) {
        const auto line = game.read_line(timeout);
        if (!line) break;
        printout += *line + '\n';
    }
    return printout;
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

// A picture of scale x scale device pixels a drawing pixel, read one pixel
// a drawing pixel: the top-left of each block.
inline xharness::image one_per_block(const xharness::image& shot, int scale) {
    if (scale == 1) return shot;
    xharness::image drawing;
    drawing.width = shot.width / scale;
    drawing.height = shot.height / scale;
    for (int y = 0; y < drawing.height; ++y)
        for (int x = 0; x < drawing.width; ++x)
            drawing.pixels.push_back(shot.at(x * scale, y * scale));
    return drawing;
}

// How many of the scale x scale blocks of the drawing's box x0 <= x < x1,
// y0 <= y < y1 are of more than one colour: none where a picture of one
// pixel a drawing pixel was only enlarged.
inline long mixed_blocks(const xharness::image& shot, int scale, int x0, int y0, int x1, int y1) {
    long mixed = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t first = shot.at(x * scale, y * scale);
            bool one = true;
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    one = one && shot.at(x * scale + dx, y * scale + dy) == first;
            mixed += !one;
        }
    return mixed;
}

}  // namespace board_view
