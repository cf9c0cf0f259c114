# The Debian package: `cpack -G DEB` in the build folder makes project1_<version>_<arch>.deb
# (installing to /usr what `cmake --install` installs) and project1-dbgsym_<version>_<arch>.ddeb
# (the debug symbols, split off the stripped program and found by its build id). The libraries
# the program needs become its Depends through dpkg-shlibdeps.
set(PROJECT1_PACKAGE_MAINTAINER "Project1 developers <project1@users.noreply.github.com>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME project1)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PROJECT1_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Japanese ZIP utility: compress files or a folder, extract an archive")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One window with three buttons: compress picked files into a ZIP archive, compress a
folder, and extract an archive into a new folder beside it. Japanese file names come
out right both ways, also in archives made by other tools, and a hostile archive
cannot write outside the folder it is extracted into.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PROJECT1_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Japanese captions need a font that holds them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
# Stripped binaries. Their symbols go to the -dbgsym package where the build type has them
# (CPack splits them off and strips the program itself); Release and MinSizeRel are only stripped.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# Only what `cmake --install` installs, no source package.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
