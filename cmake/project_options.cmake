# One INTERFACE target carries the warning flags and sanitizer options for every target.
add_library(am_project_options INTERFACE)
target_compile_options(am_project_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
# g++ 12 at -O2 reports Asio's coroutine frame allocator (aligned_alloc paired with its own
# sized delete) as mismatched; the pairing is correct.
# At -O3 (Release) it also reports std::string concatenations such as "\"" + text + "\"" as
# memcpy calls whose ranges may overlap (-Wrestrict); they cannot.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(am_project_options INTERFACE -Wno-mismatched-new-delete -Wno-restrict)
endif()
if(AM_WARNINGS_AS_ERRORS)
  target_compile_options(am_project_options INTERFACE -Werror)
endif()
if(AM_SANITIZE)
  target_compile_options(am_project_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(am_project_options INTERFACE -fsanitize=address,undefined)
endif()
if(AM_TSAN)
  target_compile_options(am_project_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(am_project_options INTERFACE -fsanitize=thread)
endif()

# am_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [SERIAL test ...] [FIRST test ...])
# SERIAL names the tests (Suite.Name) that no other test may run beside, such as one that stops
# the shared broker: ctest -j runs them alone. FIRST names tests that take far longer than the
# rest: ctest -j starts them before the others, so that the short ones run beside them instead
# of the long ones ending the run alone. (Once a build tree has run its tests, ctest orders
# them by the times it measured.)
function(am_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;SERIAL;FIRST" ${ARGN})
  if(NOT AM_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # A release build compiles the tests' own units for a quick build (-O1 takes about 40 % less
  # time than -O3); what they test is the libraries, built as the release is.
  target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:Release>:-O1>)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} am_test_support GTest::gtest GTest::gmock GTest::gtest_main am_project_options)
  target_compile_definitions(${T_NAME} PRIVATE AM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" AM_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/testdata")
  if(T_LABELS)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 120)
  endif()
  if(T_SERIAL OR T_FIRST)
    # Read by ctest after the discovered tests and their list, <target>_TESTS (include files
    # are read in order); a name that is not (or no longer) among them is left alone.
    set(_serial_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_serial.cmake)
    set(_text "")
    foreach(_kind SERIAL FIRST)
      if(_kind STREQUAL "SERIAL")
        set(_property "RUN_SERIAL TRUE")
      else()
        set(_property "COST 1000")
      endif()
      foreach(_test IN LISTS T_${_kind})
        string(APPEND _text "list(FIND ${T_NAME}_TESTS [==[${_test}]==] _am_at)\n"
                            "if(NOT _am_at EQUAL -1)\n"
                            "  set_tests_properties([==[${_test}]==] PROPERTIES ${_property})\n"
                            "endif()\n")
      endforeach()
    endforeach()
    file(WRITE ${_serial_file} "${_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_serial_file})
  endif()
endfunction()

# Tests beside the code: every *_test.cpp in DIR goes into <NAME>_tests (label unit), every
# *_itest.cpp into <NAME>_itests (label integration: real peers on loopback). SERIAL and FIRST
# as for am_add_test, for the integration tests.
function(am_dir_tests NAME DIR)
  cmake_parse_arguments(T "" "" "LIBS;SERIAL;FIRST" ${ARGN})
  file(GLOB _unit CONFIGURE_DEPENDS ${DIR}/*_test.cpp)
  file(GLOB _integ CONFIGURE_DEPENDS ${DIR}/*_itest.cpp)
  if(_unit)
    am_add_test(NAME ${NAME}_tests SOURCES ${_unit} LIBS ${T_LIBS})
  endif()
  if(_integ)
    am_add_test(NAME ${NAME}_itests SOURCES ${_integ} LIBS ${T_LIBS} LABELS integration
                SERIAL ${T_SERIAL} FIRST ${T_FIRST})
  endif()
endfunction()
