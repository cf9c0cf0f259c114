# The layers (app -> platform -> zip -> libraries; the engine's system calls in zip/os/ alone; no
# widget in the shell outside ui/; the engine's suites without Qt and the platform): an include
# against them stops the configure step, then every build (the sources are its inputs) and the
# test check_layers. The rules are scripts/check-layers' table.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(check_layers_command ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers
    --root ${PROJECT_SOURCE_DIR})
# The toolkit's own widget headers, where its build names them; the script knows the usual ones.
if(TARGET Qt6::Widgets)
  get_target_property(qt_widgets_dirs Qt6::Widgets INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir ${qt_widgets_dirs})
    if(dir MATCHES "/QtWidgets$" AND IS_DIRECTORY ${dir})
      list(APPEND check_layers_command --widgets-dir ${dir})
      break()
    endif()
  endforeach()
endif()

execute_process(COMMAND ${check_layers_command} RESULT_VARIABLE layers_result
                OUTPUT_VARIABLE layers_output ERROR_VARIABLE layers_output)
if(NOT layers_result EQUAL 0)
  message(FATAL_ERROR "Includes against the layers (scripts/check-layers):\n${layers_output}")
endif()

file(GLOB_RECURSE layered_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/app/*.h ${PROJECT_SOURCE_DIR}/app/*.cpp
     ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/platform/*.cpp
     ${PROJECT_SOURCE_DIR}/zip/*.h ${PROJECT_SOURCE_DIR}/zip/*.cpp
     ${PROJECT_SOURCE_DIR}/tools/*.h ${PROJECT_SOURCE_DIR}/tools/*.cpp
     ${PROJECT_SOURCE_DIR}/bench/*.h ${PROJECT_SOURCE_DIR}/bench/*.cpp
     ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/tests/*.cpp)
set(layers_stamp ${CMAKE_BINARY_DIR}/check-layers.stamp)
add_custom_command(OUTPUT ${layers_stamp}
  COMMAND ${check_layers_command}
  COMMAND ${CMAKE_COMMAND} -E touch ${layers_stamp}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-layers ${layered_sources}
  COMMENT "Checking the includes against the layers" VERBATIM)
add_custom_target(check_layers ALL DEPENDS ${layers_stamp})

if(PROJECT1_TESTS)
  add_test(NAME check_layers COMMAND ${check_layers_command})
  # Each rule refuses the include it was written for, on a tree of planted ones.
  add_test(NAME check_layers_rules
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-layers --self-test)
endif()
