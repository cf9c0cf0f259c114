#include "zip/io/temporary_name.h"

#include <cstdio>
#include <functional>
#include <random>
#include <thread>

namespace zip {

std::string RandomHex16() {
    // Seeded once a thread; the thread's id keeps two threads seeded alike apart.
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        std::hash<std::thread::id>{}(std::this_thread::get_id())};
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(random()));
    return buffer;
}

} // namespace zip
