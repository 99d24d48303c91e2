// The graphics layer the game draws and reads the mouse through: one window
// with a 16-colour palette, solid bars, lines, one serif text face and a
// left-button press queue. The game includes this header and nothing else
// of the platform.
#pragma once

#include <sstream>

enum colors {
    BLACK,
    BLUE,
    GREEN,
    CYAN,
    RED,
    MAGENTA,
    BROWN,
    LIGHTGRAY,
    DARKGRAY,
    LIGHTBLUE,
    LIGHTGREEN,
    LIGHTCYAN,
    LIGHTRED,
    LIGHTMAGENTA,
    YELLOW,
    WHITE
};

constexpr int SOLID_FILL = 1;

// Press kinds, numbered as the window messages they stand for.
constexpr int WM_LBUTTONDOWN = 513;
constexpr int WM_LBUTTONDBLCLK = 515;

// Opens a window whose drawing area is width x height pixels, black, at
// (left, top) on the screen, with a fixed size. The window runs on a thread
// of the layer's own; closing it ends the process with status 0. Where the
// window or the font cannot be had, prints one line on standard error and
// ends the process with status 1. dbflag (double buffering) and closeflag
// are accepted for the usual signature; the window is always single-buffered
// and closing it always ends the process.
int initwindow(int width, int height, const char* title, int left = 0, int top = 0,
               bool dbflag = false, bool closeflag = true);

// Colours are palette indexes 0 to 15 or values made by COLOR.
void setcolor(int color);
int COLOR(int r, int g, int b);
void setfillstyle(int pattern, int color);

// Fills x from left to right - 1 and y from top to bottom - 1.
void bar(int left, int top, int right, int bottom);
// A 1-pixel line in the current colour; (x2, y2) itself is not drawn.
void line(int x1, int y1, int x2, int y2);

void settextstyle(int font, int direction, int charsize);
// Draws text with its top-left corner at (x, y), in the current colour, on
// an opaque black box as high as the face and as wide as the text's advance.
void outtextxy(int x, int y, const char* text);

// Text written to bgiout is drawn by outstreamxy from (x, y), each further
// line one text height lower; the stream is emptied.
extern std::ostringstream bgiout;
void outstreamxy(int x, int y);

// True while a press of this kind waits. When none waits, waits for one:
// 10 ms right after the program has drawn or slept, and without bound once
// it does nothing but ask (an ask that follows a fruitless one), so that a
// loop asking again and again sleeps until a press comes; a press ends
// either wait at once.
bool ismouseclick(int kind);
// Takes the waiting press of this kind into (x, y), or gives -1, -1.
void getmouseclick(int kind, int& x, int& y);

// Sleeps the calling thread; the window keeps repainting and taking presses.
void delay(int ms);
