# Shared build settings for every library, plug-in, stand-in and test.

# Definitions every library must agree on: boost futures and executors cross
# library boundaries, so all of them must see the same boost.thread set-up.
add_library(qam_build_flags INTERFACE)
target_compile_definitions(qam_build_flags INTERFACE
  BOOST_THREAD_VERSION=4
  BOOST_THREAD_PROVIDES_EXECUTORS
  BOOST_BIND_GLOBAL_PLACEHOLDERS)
target_compile_options(qam_build_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter)
# The ICD and qam layer headers (qam/, qelif/, vorel/, tamric/) are included
# from the project root.
target_include_directories(qam_build_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(qam_build_flags INTERFACE Threads::Threads)

# qam_add_plugin(NAME SOURCES...): a middleware plug-in, libNAME.so.
# Only the factory functions (and the classes marked QAM_EXPORT) are visible;
# assertions stay enabled in every build type.
function(qam_add_plugin name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE -UNDEBUG)
  target_link_libraries(${name} PRIVATE qam_build_flags)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
endfunction()

# qam_add_test(NAME SOURCES... [LIBS libs...]): a GoogleTest executable run by CTest.
function(qam_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE qam_build_flags GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_options(${name} PRIVATE -UNDEBUG)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  qam_set_test_timeout(${name} ${T_TIMEOUT})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QAM_PLUGIN_PATH=${CMAKE_BINARY_DIR}/lib")
  qam_sanitizer_test_environment(${name})
endfunction()

# In a ThreadSanitizer build every test process preloads the ZeroMQ hand-over
# annotations (framework/testing/tsan/ZmqHandOver.cpp); the programs a test
# starts inherit them.
set(QAM_TSAN_ZMQ_PRELOAD ${CMAKE_BINARY_DIR}/lib/libqam-tsan-zmq.so)
function(qam_sanitizer_test_environment test)
  if(QAM_SANITIZE_THREAD)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION "LD_PRELOAD=set:${QAM_TSAN_ZMQ_PRELOAD}")
  endif()
endfunction()

# qam_set_test_timeout(TEST SECONDS): the test's time limit, SECONDS in a plain
# build and QAM_TEST_TIMEOUT_SCALE times that in a sanitizer build.
function(qam_set_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${QAM_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()

# qam_protobuf_generate(OUT_VAR PROTOS a.proto... [IMPORT_DIRS dirs...]):
# C++ sources of the given schemas, generated into the current binary folder by
# the environment's protoc. Generated code is never committed.
function(qam_protobuf_generate out_var)
  cmake_parse_arguments(P "" "" "PROTOS;IMPORT_DIRS" ${ARGN})
  set(outputs)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(name ${proto} NAME_WE)
    get_filename_component(dir ${abs} DIRECTORY)
    set(import_flags -I${dir})
    foreach(d IN LISTS P_IMPORT_DIRS)
      list(APPEND import_flags -I${d})
    endforeach()
    set(cc ${CMAKE_CURRENT_BINARY_DIR}/${name}.pb.cc)
    set(h ${CMAKE_CURRENT_BINARY_DIR}/${name}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${CMAKE_CURRENT_BINARY_DIR} ${import_flags} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${name}.proto"
      VERBATIM)
    list(APPEND outputs ${cc} ${h})
  endforeach()
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

# Python extension modules (pyqamapi, ModQelif, ModVorel, ModTamric and the
# test-only modules) all land in one folder, the PYTHONPATH of the pytest runs.
set(QAM_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)

# qam_add_python_module(NAME SOURCES... [LIBS libs...]): a CPython extension
# module NAME built with pybind11. Every source includes
# qam/python/QamBindings.h first; the modules share pybind11's registry, so
# none of them is module-local. PyInit_NAME is the module's only exported
# symbol: the classes of the qam layer a module instantiates have default
# visibility, and a version script keeps them inside, so that two modules
# never bind each other's copies.
function(qam_add_python_module name)
  cmake_parse_arguments(M "" "" "LIBS;SOURCES" ${ARGN})
  pybind11_add_module(${name} MODULE ${M_SOURCES} ${M_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -UNDEBUG)
  target_link_libraries(${name} PRIVATE qam_build_flags ${M_LIBS})
  set(version_script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(CONFIGURE OUTPUT ${version_script} CONTENT "{\n  global: PyInit_${name};\n  local: *;\n};\n")
  target_link_options(${name} PRIVATE -Wl,--version-script=${version_script})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${version_script})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QAM_PYTHON_DIR})
  set_property(GLOBAL APPEND PROPERTY QAM_PYTHON_MODULES ${name})
endfunction()

# qam_add_pytest(NAME [DIRECTORY dir] [TIMEOUT seconds]): runs pytest on dir
# (default: the current source folder) under CTest, with the built modules on
# PYTHONPATH, the plug-ins in QAM_PLUGIN_PATH and the build's programs in
# QAM_BIN_DIR. The support plug-in tests/python_support/qam_pytest.py puts
# every test under a time limit (QAM_PYTEST_TIMEOUT seconds, 60 by default).
function(qam_add_pytest name)
  cmake_parse_arguments(P "" "DIRECTORY;TIMEOUT" "" ${ARGN})
  if(NOT P_DIRECTORY)
    set(P_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  set(command ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider -p qam_pytest ${P_DIRECTORY})
  if(QAM_PYTHON_SANITIZER_RUNTIME)
    # pytest captures the sanitizer's report of a test, and a test captures
    # that of a program it starts: the reports go to files that are printed
    # into the test's output (tests/python_support/sanitizer_logs.py).
    set(command ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/python_support/sanitizer_logs.py
                ${CMAKE_CURRENT_BINARY_DIR}/sanitizer-logs/${name} ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  qam_set_test_timeout(${name} ${P_TIMEOUT})
  math(EXPR per_test "60 * ${QAM_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "PYTHONPATH=${QAM_PYTHON_DIR}:${PROJECT_SOURCE_DIR}/tests/python_support;QAM_PLUGIN_PATH=${CMAKE_BINARY_DIR}/lib;QAM_BIN_DIR=${CMAKE_BINARY_DIR}/bin;PYTHONDONTWRITEBYTECODE=1;QAM_PYTEST_TIMEOUT=${per_test}")
  if(QAM_PYTHON_SANITIZER_RUNTIME)
    # The interpreter is not instrumented: the sanitizer's runtime must be in
    # it before any module built with the sanitizer is loaded.
    set(modification "LD_PRELOAD=set:${QAM_PYTHON_SANITIZER_RUNTIME}")
    if(QAM_SANITIZE_THREAD)
      set(modification "LD_PRELOAD=set:${QAM_PYTHON_SANITIZER_RUNTIME}:${QAM_TSAN_ZMQ_PRELOAD}")
    endif()
    if(QAM_SANITIZE_ADDRESS)
      # The interpreter keeps much of what it allocated until the process
      # ends, by design: leak checks are off for it, and only for it. The
      # build's programs that a test starts get them back (see
      # qam_pytest.program_env); the sanitizer's other checks stay on.
      list(APPEND modification "ASAN_OPTIONS=string_append::detect_leaks=0"
                               "QAM_INTERPRETER_WITHOUT_LEAK_CHECKS=set:1")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${modification}")
  endif()
endfunction()

# The sanitizer runtime the Python tests preload into the interpreter.
if(QAM_SANITIZE_ADDRESS OR QAM_SANITIZE_THREAD)
  if(QAM_SANITIZE_ADDRESS)
    set(runtime libasan.so)
  else()
    set(runtime libtsan.so)
  endif()
  # The C++ runtime comes with it: the interpreter does not load it at start,
  # and the sanitizer finds the C++ functions it wraps (throwing an
  # exception, for one) only in what is loaded when it starts.
  set(QAM_PYTHON_SANITIZER_RUNTIME)
  foreach(library ${runtime} libstdc++.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE library_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${library_path}" library_path)
    if(NOT EXISTS "${library_path}")
      message(FATAL_ERROR "No ${library} for the Python tests (${CMAKE_CXX_COMPILER} -print-file-name)")
    endif()
    string(APPEND QAM_PYTHON_SANITIZER_RUNTIME ":${library_path}")
  endforeach()
  string(SUBSTRING "${QAM_PYTHON_SANITIZER_RUNTIME}" 1 -1 QAM_PYTHON_SANITIZER_RUNTIME)
endif()
