// Draws pictures of the game with its own drawing code on the memory
// backend: the README's screenshots and the desktop icon.
//   pictures write DIR   writes DIR/start.png and DIR/win.png
//   pictures check DIR   fails where DIR's pictures differ from what the game draws
//   pictures icon FILE   writes the icon
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "board.h"
#include "game.h"
#include "graphics.h"
#include "memory.h"
#include "screen.h"

namespace {

struct shots {
    std::string start;
    std::string win;
};

// Seeds the generator so that the next game starts from pattern want: the
// same pictures on every machine with the same C library.
void seedfor(int want) {
    for (unsigned s = 1;; ++s) {
        std::srand(s);
        if (std::rand() % 4 + 1 == want) {
            std::srand(s);
            return;
        }
    }
}

// Plays a game from the pattern of three cells across the middle row: a
// picture of the start, and one of the win message that six presses on the
// bottom rows bring.
shots play() {
    memory::reset();
    initwindow(390, 250, "pictures");
    seedfor(1);
    std::cout.setstate(std::ios::badbit);  // the printouts are not this tool's output
    newgame();
    shots taken;
    taken.start = memory::png();
    memory::ondelay([&](int) { taken.win = memory::png(); });
    std::uint32_t time_ms = 0;
    for (int cell : {15, 17, 19, 20, 22, 24}) {
        memory::press(50 * (cell % 5) + 25, 50 * (cell / 5) + 25, time_ms += 1000);
        waitpress();
        handlepress();
    }
    std::cout.clear();
    return taken;
}

std::string icon() {
    memory::reset();
    initwindow(250, 250, "icon");
    clearboard();
    for (int cell : {2, 6, 8, 10, 12, 14, 16, 18, 22}) tab[cell / 5][cell % 5] = 1;
    drawgrid();
    drawboard();
    return memory::png();
}

std::string load(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool save(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return !bytes.empty() && static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    const std::string where = argc == 3 ? argv[2] : "";
    if (mode == "icon") return save(where, icon()) ? 0 : 1;
    if (mode == "write" || mode == "check") {
        const shots taken = play();
        int bad = 0;
        for (const auto& [name, bytes] : {std::pair{"start", &taken.start}, {"win", &taken.win}}) {
            const std::string file = where + "/" + name + ".png";
            if (mode == "write") {
                if (!save(file, *bytes)) {
                    std::fprintf(stderr, "pictures: cannot write %s\n", file.c_str());
                    ++bad;
                }
            } else if (bytes->empty() || load(file) != *bytes) {
                std::fprintf(stderr,
                             "pictures: %s is not what the game draws now; "
                             "rewrite it with: pictures write %s\n",
                             file.c_str(), where.c_str());
                ++bad;
            }
        }
        return bad ? 1 : 0;
    }
    std::fprintf(stderr, "usage: pictures write DIR | check DIR | icon FILE\n");
    return 2;
}
