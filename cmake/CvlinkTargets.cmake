# cvlink_glob_sources(<var> <dir>...): every .cpp below the given folders.
# New units are picked up without touching a CMakeLists.txt.
function(cvlink_glob_sources var)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# cvlink_test_suite(<name> LABEL <label> DIRS <dir>... LIBS <lib>...):
# one GoogleTest program from every .cpp below DIRS, each test case a CTest test.
function(cvlink_test_suite name)
  cmake_parse_arguments(T "" "LABEL" "DIRS;LIBS" ${ARGN})
  cvlink_glob_sources(srcs ${T_DIRS})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    CVLINK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CVLINK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# cvlink_library(<name> [SHARED] DIRS <dir>... [EXCLUDE <regex>] LIBS <lib>...):
# a static (or shared) library from every .cpp below DIRS (an interface library
# while empty).
function(cvlink_library name)
  cmake_parse_arguments(L "SHARED" "EXCLUDE" "DIRS;LIBS" ${ARGN})
  cvlink_glob_sources(srcs ${L_DIRS})
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(srcs)
    if(L_SHARED)
      add_library(${name} SHARED ${srcs})
      # clang's sanitizer runtimes live in the executable: no check there.
      if(NOT CVLINK_WITH_FUZZ)
        target_link_options(${name} PRIVATE -Wl,--no-undefined)
      endif()
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
