# zeffra_library(<name> SOURCES ... [DEPS ...])
#   One static library per folder; every folder includes from the project root.
function(zeffra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# zeffra_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with CTest. Tests find the project's
#   example files through ZEFFRA_SOURCE_DIR and the built programs through
#   ZEFFRA_BINARY_DIR.
function(zeffra_test name)
  if(NOT ZEFFRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZEFFRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZEFFRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ZEFFRA_UI=headless" ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=set:offscreen")
endfunction()
