# qv_library(<folder> SOURCES ... [DEPS ...] [PCH ...])
# One static library per subsystem folder, named qv_<folder>; its headers are
# included as "<folder>/<file>.hpp" from server/.
function(qv_library folder)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(qv_${folder} STATIC ${A_SOURCES})
  target_include_directories(qv_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/server ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qv_${folder} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(qv_${folder} PRIVATE ${A_PCH})
  endif()
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
# A GoogleTest program registered with CTest test by test.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/server)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(props "")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
    ENVIRONMENT "QV_SERVER_BINARY=${CMAKE_BINARY_DIR}/vorlund-server;QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # A plain path, not the target: a test program must not wait for the
  # executable to build (end-to-end programs add that dependency themselves).
endfunction()

# qv_embed(<prefix> <directory>): packs <directory> into the executable's
# archive under <prefix>/. Source files of the build (C++, CMake) are skipped.
function(qv_embed prefix dir)
  set_property(GLOBAL APPEND PROPERTY QV_EMBED_DIRS "${prefix}=${dir}")
endfunction()

include(GoogleTest)

# qv_folder_library(<folder> [DEPS ...] [PCH ...]): qv_library over every .cpp of
# the calling folder, so that adding a file needs no edit here.
function(qv_folder_library folder)
  cmake_parse_arguments(A "" "" "DEPS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  qv_library(${folder} SOURCES ${srcs} DEPS ${A_DEPS} PCH ${A_PCH})
endfunction()

# qv_folder_tests(<name> [DEPS ...] [RESOURCE_LOCK ...]): one test program from
# every *_test.cpp of the calling folder.
function(qv_folder_tests name)
  cmake_parse_arguments(A "" "" "DEPS;RESOURCE_LOCK;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  qv_test(${name} SOURCES ${srcs} DEPS ${A_DEPS} RESOURCE_LOCK ${A_RESOURCE_LOCK} LABELS ${A_LABELS})
endfunction()
