#pragma once
// A property a fuzz target holds for every input: when it fails, stop at once so that libFuzzer
// keeps the input as a crash.

inline void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}
