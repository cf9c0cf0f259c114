#pragma once
// The little the shell's shared code asks of its edition besides drawing (ui/drawing.h): the
// program's end, and whether a path may be written. Implemented in qt/ and win32/.

#include <filesystem>
#include <functional>

namespace shell {

// Runs task on the GUI thread once its message loop has ended for good (the program quits),
// while the application object still stands; where the loop never ends with work left, never.
void WhenMessageLoopEnds(std::function<void()> task);

// Runs task on the GUI thread as the application object goes (its windows still there to take
// down); where nothing goes before the process ends, never.
void WhenApplicationGoes(std::function<void()> task);

// 0 when the file or folder at path may be written by this process (as far as can be told
// before trying), else the errno of why not.
int WriteRefusal(const std::filesystem::path& path);

} // namespace shell
