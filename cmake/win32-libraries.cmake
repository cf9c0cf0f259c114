# The Windows edition's libraries: the static builds that scripts/build-windows makes from Debian's
# source packages, and Debian's own mingw zlib, found under CMAKE_FIND_ROOT_PATH (the toolchain
# file). Not every one of them installs a pkg-config file, so each is found by its header and its
# archive. The build names them by the targets pkg-config gives the Linux build, so that the
# folders' CMakeLists serve both systems.
function(project1_win32_library target header library)
  cmake_parse_arguments(L "" "" "DEFINES" ${ARGN})
  string(MAKE_C_IDENTIFIER ${target} var)
  find_path(${var}_INCLUDE_DIR ${header} REQUIRED)
  # The archive by its full name: the platform's own suffixes would take an import library first.
  find_library(${var}_LIBRARY NAMES lib${library}.a REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${var}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${${var}_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}")
endfunction()

project1_win32_library(PkgConfig::LIBDEFLATE libdeflate.h deflate)
project1_win32_library(PkgConfig::ISAL isa-l/igzip_lib.h isal)
project1_win32_library(PkgConfig::ZLIB zlib.h z)
# Without these, the headers declare the functions as imported from a DLL.
project1_win32_library(PkgConfig::LIBLZMA lzma.h lzma DEFINES LZMA_API_STATIC)
project1_win32_library(PkgConfig::LIBARCHIVE archive.h archive DEFINES LIBARCHIVE_STATIC)
project1_win32_library(PkgConfig::LIBZSTD zstd.h zstd)
project1_win32_library(BZip2::BZip2 bzlib.h bz2)

# What the engine asks of Windows itself, in place of ICU and OpenSSL on Linux: CNG for the crypto,
# the native API for folder-relative opens. zip/os/win32 adds what else it calls.
set(PROJECT1_WIN32_SYSTEM_LIBS bcrypt ntdll)

# windows.h (which bzlib.h includes too) would otherwise define min and max as macros; a 64-bit
# off_t for what still takes one.
add_compile_definitions(NOMINMAX _FILE_OFFSET_BITS=64)
