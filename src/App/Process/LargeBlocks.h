#pragma once

// Blocks of a mebibyte and more (the text of a long answer, a file read whole) get pages of their
// own, which go back to the system as soon as a block is freed and which a growing block keeps
// without being copied. Left to itself the C library raises that size to the largest block freed
// so far and keeps later ones in its heap: the text of a long streaming answer, which moves to a
// block twice its size as it grows, would then leave each freed copy behind in memory the program
// goes on holding. Call this first thing in main, before anything allocates.
void keepLargeBlocksApart();
