#pragma once

// A large zero-filled buffer that only a rare path writes (a signal, a
// cipher's first use) goes after every other zero-filled variable of the
// program.  Left in their midst, it would split the small variables that
// every run writes over more pages, and each page first written costs the
// run a page fault.  The layout is all it changes.
#define QV_RARELY_TOUCHED __attribute__((section(".lbss")))
