#pragma once

// A program started with standard input, output or error closed (from some launchers, or as
// `dictra >&-`) would hand those numbers to the first files and pipes it opens, and later
// redirecting output onto descriptors 1 and 2 would silently replace them. Call this first
// thing in main, before anything opens a descriptor: every closed one of 0, 1 and 2 is opened
// on /dev/null. Returns false when that was impossible.
bool ensureStandardDescriptors();
