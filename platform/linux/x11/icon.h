// The program's icon as _NET_WM_ICON takes it, made at build time from the
// icons the package installs: for each size (16, 32, 48 and 64), its width,
// its height, then its pixels as 0xAARRGGBB row by row, one to a long.
#pragma once
#include <cstddef>
namespace gfx {
extern const unsigned long net_wm_icon[];
extern const std::size_t net_wm_icon_longs;
}  // namespace gfx
