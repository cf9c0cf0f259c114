# The Windows edition's package: build-windows/Project1-windows-x64.zip, a portable folder
# Project1/ holding the static Project1.exe and the empty work folder TEMP/ beside it (the
# compress commands write there; the program never makes it). The archive is made by our own
# engine: the cross-built project1-zip under the emulator (Wine). Built by
# `cmake --build build-windows --target windows_package` (scripts/build-windows does).
set(package_stage ${CMAKE_BINARY_DIR}/package)
set(package_zip ${CMAKE_BINARY_DIR}/Project1-windows-x64.zip)
add_custom_command(OUTPUT ${package_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${package_stage} ${package_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${package_stage}/Project1/TEMP
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Project1> ${package_stage}/Project1/
  # What users get has no debugging information (the build's own copy keeps it).
  COMMAND ${CMAKE_STRIP} --strip-debug ${package_stage}/Project1/Project1.exe
  # Relative names: the folder is stored as Project1/ whatever the build folder's path.
  COMMAND ${CMAKE_COMMAND} -E chdir ${package_stage} ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:project1-zip> compress Project1-windows-x64.zip Project1
  COMMAND ${CMAKE_COMMAND} -E rename ${package_stage}/Project1-windows-x64.zip ${package_zip}
  DEPENDS Project1 project1-zip
  COMMENT "Packing Project1-windows-x64.zip with project1-zip"
  VERBATIM)
add_custom_target(windows_package DEPENDS ${package_zip})
