// A heap that a test can fill: the program that links full_heap.cpp has its
// operator new replaced, and once fill_heap is called, every allocation
// through it fails with std::bad_alloc, as where memory has run out.
#pragma once

void fill_heap();
