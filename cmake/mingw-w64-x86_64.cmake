# Cross-building the Windows edition on Debian: mingw-w64 with posix threads (the win32 flavour has
# no std::thread, std::mutex or std::future), linked statically so that the programs run under
# Wine or on Windows without the compiler's DLLs beside them. scripts/build-windows uses it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PROJECT1_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PROJECT1_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PROJECT1_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PROJECT1_MINGW}-windres)
set(CMAKE_AR ${PROJECT1_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PROJECT1_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The libraries built from Debian's sources, then Debian's own mingw packages (zlib).
get_filename_component(PROJECT1_SOURCE ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(PROJECT1_WIN32_DEPS ${PROJECT1_SOURCE}/build-windows/deps/prefix
    CACHE PATH "Prefix of the libraries cross-built for Windows")
set(CMAKE_FIND_ROOT_PATH ${PROJECT1_WIN32_DEPS} /usr/${PROJECT1_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library found first would make the program need the DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# CTest and custom commands run the cross-built programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT1_SOURCE}/tests/support/wine-run)
