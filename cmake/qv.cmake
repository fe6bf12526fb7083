# The layering table (server/layers.txt): for each folder, the folders it may
# use, its flags and its group. Read once; qv_folder_library links exactly what
# it allows. The folders of one group (peers that call each other both ways)
# build as one library, qv_<group>; qv_<folder> is its alias.
set(QV_LAYERS_FILE ${CMAKE_SOURCE_DIR}/server/layers.txt)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_LAYERS_FILE})
file(STRINGS ${QV_LAYERS_FILE} qv_layer_lines)
set(QV_LAYER_ORDER "")
set(QV_LAYER_GROUPS "")
foreach(line IN LISTS qv_layer_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^([a-z0-9_]+)[ ]*(\\[([a-z ]*)\\])?[ ]*(\\(([a-z0-9_]+)\\))?[ ]*:(.*)$")
    message(FATAL_ERROR "server/layers.txt: cannot read the line \"${line}\"")
  endif()
  set(folder ${CMAKE_MATCH_1})
  separate_arguments(flags UNIX_COMMAND "${CMAKE_MATCH_3}")
  set(group "${CMAKE_MATCH_5}")
  separate_arguments(uses UNIX_COMMAND "${CMAKE_MATCH_6}")
  list(APPEND QV_LAYER_ORDER ${folder})
  set(QV_LAYER_USES_${folder} ${uses})
  set(QV_LAYER_FLAGS_${folder} ${flags})
  set(QV_LAYER_GROUP_${folder} "${group}")
  if(group)
    list(APPEND QV_LAYER_GROUPS ${group})
    list(APPEND QV_GROUP_MEMBERS_${group} ${folder})
  endif()
endforeach()
list(REMOVE_DUPLICATES QV_LAYER_GROUPS)

# qv_layer_library(<folder or group> <out>): the library that holds it.
function(qv_layer_library name out)
  if(QV_LAYER_GROUP_${name})
    set(${out} qv_${QV_LAYER_GROUP_${name}} PARENT_SCOPE)
  else()
    set(${out} qv_${name} PARENT_SCOPE)
  endif()
endfunction()

# qv_layer_deps(<folder> <out>): the libraries of the folders <folder> may use
# (every folder below it for the composition root), leaving out folders that
# are not built yet and the folder's own group.
function(qv_layer_deps folder out)
  if(NOT folder IN_LIST QV_LAYER_ORDER)
    message(FATAL_ERROR "server/${folder} is not in server/layers.txt: add it there first")
  endif()
  set(uses ${QV_LAYER_USES_${folder}})
  if("top" IN_LIST QV_LAYER_FLAGS_${folder})
    set(uses "")
    foreach(f IN LISTS QV_LAYER_ORDER)
      if(NOT f STREQUAL folder)
        list(APPEND uses ${f})
      endif()
    endforeach()
  endif()
  set(libs "")
  foreach(u IN LISTS uses)
    if(u IN_LIST QV_LAYER_GROUPS)
      list(APPEND libs qv_${u})
    elseif(EXISTS ${CMAKE_SOURCE_DIR}/server/${u}/CMakeLists.txt AND NOT u STREQUAL "embedded")
      qv_layer_library(${u} lib)
      list(APPEND libs ${lib})
    endif()
  endforeach()
  if(QV_LAYER_GROUP_${folder})
    list(REMOVE_ITEM libs qv_${QV_LAYER_GROUP_${folder}})
  endif()
  list(REMOVE_DUPLICATES libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# qv_library(<folder> SOURCES ... [DEPS ...] [BATCH n])
# One static library per subsystem folder, named qv_<folder>, linking the
# libraries its layer allows plus the third-party DEPS; its headers are
# included as "<folder>/<file>.hpp" from server/. In a folder flagged asio,
# the sources that use Asio share the network layer's precompiled header.
# BATCH is the folder's own unity batch size (see qv_unity_batch).
function(qv_library folder)
  cmake_parse_arguments(A "" "BATCH" "SOURCES;DEPS" ${ARGN})
  qv_layer_deps(${folder} layer_libs)
  qv_layer_library(${folder} target)
  if(NOT TARGET ${target})
    add_library(${target} STATIC)
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/server ${CMAKE_BINARY_DIR}/generated)
  endif()
  if(NOT target STREQUAL "qv_${folder}")
    add_library(qv_${folder} ALIAS ${target})
  endif()
  target_sources(${target} PRIVATE ${A_SOURCES})
  target_link_libraries(${target} PUBLIC ${layer_libs} ${A_DEPS})
  if("asio" IN_LIST QV_LAYER_FLAGS_${folder})
    qv_asio_sources(${target} ${A_SOURCES})
  else()
    # A folder without Asio in a group with an Asio folder (the rules and
    # chat_rules) shares its library, never the Asio header.
    set_source_files_properties(${A_SOURCES} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  qv_unity_batch(${QV_UNITY_BATCH} "${A_BATCH}" batch)
  qv_unity(${target} ${folder} BATCH ${batch} ${A_SOURCES})
endfunction()

# qv_unity_batch(<build's batch> <folder's batch or empty> <out>): a folder
# whose sources are heavy enough that a default batch would make one unit too
# slow names a smaller batch. It stands in for the default size only: a size
# given by hand (1 for single-file work, 1000 to check whole folders for name
# clashes) applies to every folder.
function(qv_unity_batch batch folder_batch out)
  set(n ${batch})
  if(folder_batch)
    if(NOT folder_batch MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "unity BATCH must be a positive number, not \"${folder_batch}\"")
    endif()
    if(batch EQUAL QV_UNITY_DEFAULT_BATCH)
      set(n ${folder_batch})
    endif()
  endif()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# qv_unity(<target> <batch name> [BATCH n] <sources>...): with QV_UNITY, compiles a
# library's or test program's sources in batches of n (default QV_UNITY_BATCH), each batch one translation unit, so
# the headers they share are parsed and their templates instantiated once per
# batch. A batch keeps to one folder. Sources on the precompiled Asio header
# stay units of their own: their time is Asio's templates, which a batch
# would only put in one long unit. Names at file scope (helpers in an
# anonymous namespace, static functions) must differ within a library or test
# program; a folder whose names still clash sets QV_NO_UNITY_<folder> before
# qv_folder_library and is built file by file. With QV_UNITY_ASIO_BATCH above 1
# the Asio sources are batched too, among themselves: fewer loads of the large
# precompiled header and of Asio's instantiations, for builds on few cores.
#
# LIGHT (test programs): the batches off the Asio header are compiled as
# qv_light_sources says.
function(qv_unity target name)
  cmake_parse_arguments(U "LIGHT" "BATCH" "" ${ARGN})
  if(NOT QV_UNITY OR QV_NO_UNITY_${name})
    return()
  endif()
  if(NOT U_BATCH)
    set(U_BATCH ${QV_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(dir ${target} BINARY_DIR)
  set(n 0)
  set(n_asio 0)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  foreach(src IN LISTS U_UNPARSED_ARGUMENTS)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
    if((reused OR own) AND NOT skip)
      # On the Asio header: batched only when QV_UNITY_ASIO_BATCH asks for it,
      # and only with sources on the same header.
      if(QV_UNITY_ASIO_BATCH GREATER 1)
        math(EXPR batch "${n_asio} / ${QV_UNITY_ASIO_BATCH}")
        math(EXPR n_asio "${n_asio} + 1")
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${name}_asio_${batch}")
        # A coroutine's frame holding a value of a file's own (anonymous)
        # type looks, to g++, like a header's type leaking into another unit
        # once the file is included into a batch; each file is still
        # included exactly once.
        set_source_files_properties(${dir}/CMakeFiles/${target}.dir/Unity/unity_${name}_asio_${batch}_cxx.cxx
                                    TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      endif()
      continue()
    endif()
    math(EXPR batch "${n} / ${U_BATCH}")
    math(EXPR n "${n} + 1")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${name}_${batch}")
    # The batch file CMake writes is compiled without the Asio header too.
    set(batch_file ${dir}/CMakeFiles/${target}.dir/Unity/unity_${name}_${batch}_cxx.cxx)
    set_source_files_properties(${batch_file} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    if(U_LIGHT)
      qv_light_sources(${target} ${batch_file})
    endif()
  endforeach()
endfunction()

# qv_light_sources(<target> <sources>...): test code compiled for a short
# build rather than speed: unoptimised (the code under test stays in its
# optimised libraries), and without fmt's compile-time format checks, which
# cost a fifth of a test unit's time (a wrong format in a test still fails it,
# at run time). Measured on a heavy test batch: 21.5 s of CPU -> 13.8 s.
function(qv_light_sources target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -O0
                              COMPILE_DEFINITIONS FMT_CONSTEVAL=)
endfunction()

# qv_asio_sources(<target> <sources>...): the precompiled Asio header for the
# sources that use Asio (they include a boost/ header, net/await.hpp or
# net/http_connection.hpp, or define a coroutine: co_await, co_return); the
# others are compiled without it, and net/conn.hpp only declares Asio's
# coroutine type.
# The header is built once, by qv_net, and reused (same flags everywhere).
function(qv_asio_sources target)
  set(asio_sources "")
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    file(STRINGS ${src} hits REGEX "^[ \t]*#[ \t]*include[ \t]*(<boost/|\"net/await.hpp\"|\"net/http_connection.hpp\")|co_await|co_return")
    if(hits)
      list(APPEND asio_sources ${src})
    else()
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(NOT asio_sources)
    return()
  endif()
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(target STREQUAL "qv_net")
    target_precompile_headers(qv_net PRIVATE ${CMAKE_SOURCE_DIR}/server/net/pch.hpp)
  elseif(reused)
    # A group's library: an earlier member already set it up.
  else()
    target_precompile_headers(${target} REUSE_FROM qv_net)
  endif()
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
# A GoogleTest program registered with CTest test by test.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/server)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Tests that read files of the source tree find it here, not through
  # __FILE__, which a compiler cache may have made relative.
  target_compile_definitions(${name} PRIVATE QV_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  set(props "")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
    ENVIRONMENT "QV_SERVER_BINARY=${CMAKE_BINARY_DIR}/vorlund-server")
  # A plain path, not the target: a test program must not wait for the
  # executable to build (end-to-end programs add that dependency themselves).
endfunction()

# qv_embed(<prefix> <directory>): packs <directory> into the executable's
# archive under <prefix>/. Source files of the build (C++, CMake) are skipped.
function(qv_embed prefix dir)
  set_property(GLOBAL APPEND PROPERTY QV_EMBED_DIRS "${prefix}=${dir}")
endfunction()

include(GoogleTest)

# qv_folder_library(<folder> [DEPS ...] [BATCH n]): qv_library over every .cpp
# of the calling folder, so that adding a file needs no edit here. DEPS are the
# third-party libraries; the folder's own layer gives the rest.
function(qv_folder_library folder)
  cmake_parse_arguments(A "" "BATCH" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  qv_library(${folder} SOURCES ${srcs} DEPS ${A_DEPS} BATCH "${A_BATCH}")
endfunction()

# qv_folder_tests(<name> [DEPS ...] [RESOURCE_LOCK ...] [LABELS ...] [BATCH n]
# [PATTERN glob] [EXCLUDE regex]): one test program from every *_test.cpp (or
# PATTERN) of the calling folder, less the files EXCLUDE matches. Test sources
# that use Asio reuse the network layer's precompiled header. BATCH is the
# folder's own unity batch size where its files are heavy (see qv_unity_batch).
function(qv_folder_tests name)
  cmake_parse_arguments(A "" "BATCH;PATTERN;EXCLUDE" "DEPS;RESOURCE_LOCK;LABELS" ${ARGN})
  if(NOT A_PATTERN)
    set(A_PATTERN *_test.cpp)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_PATTERN})
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  qv_test(${name} SOURCES ${srcs} DEPS ${A_DEPS} RESOURCE_LOCK ${A_RESOURCE_LOCK} LABELS ${A_LABELS})
  qv_asio_sources(${name} ${srcs})
  qv_unity_batch(${QV_UNITY_TEST_BATCH} "${A_BATCH}" batch)
  if(QV_UNITY AND NOT QV_NO_UNITY_${name})
    qv_unity(${name} ${name} BATCH ${batch} LIGHT ${srcs})
  else()
    # Built file by file: the sources off the Asio header (which fixes the
    # flags of the sources on it) are light.
    foreach(src IN LISTS srcs)
      get_source_file_property(skip ${src} TARGET_DIRECTORY ${name} SKIP_PRECOMPILE_HEADERS)
      if(skip)
        qv_light_sources(${name} ${src})
      endif()
    endforeach()
  endif()
endfunction()
