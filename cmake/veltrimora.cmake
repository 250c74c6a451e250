# One library per subsystem folder: every .cpp beside the headers belongs to it, every
# tests/*_test.cpp to its one test program. Globbing keeps parallel work from colliding
# on source lists; CONFIGURE_DEPENDS picks up new files on the next build.

# DEFINES are private compile definitions of the library's own sources.
function(veltrimora_library target)
    cmake_parse_arguments(ARG "" "" "DEPS;DEFINES" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        # A folder with headers only (or nothing yet).
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
        return()
    endif()
    add_library(${target} STATIC ${sources})
    # A few sources at a time (VELTRIMORA_UNITY_LIBRARIES): most of them instantiate the same
    # Asio, Beast and JSON templates, which a batch compiles once.
    if(VELTRIMORA_UNITY_LIBRARIES)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${VELTRIMORA_UNITY_LIBRARIES})
        # GCC takes a source included into the batch for a header, and warns of every coroutine
        # frame that holds a type of the source's anonymous namespace.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(ARG_DEFINES)
        target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
    endif()
endfunction()

# The optimisation of code that only tests run (test programs, the test peers among the tools):
# in optimised builds VELTRIMORA_TEST_OPTIMIZATION. It checks the libraries as the build optimises
# them, and at -O3 the test files took half of the build's time for no gain.
function(veltrimora_test_optimization target)
    target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release,RelWithDebInfo>:${VELTRIMORA_TEST_OPTIMIZATION}>)
endfunction()

# How the test programs' own sources (tests, fixtures, helpers) are compiled: optimised as above,
# and a few files at a time (VELTRIMORA_UNITY_TESTS): each test file spends most of its time
# reading and instantiating the same headers (GoogleTest, nlohmann/json, Asio), which a batch
# does once.
function(veltrimora_test_compile target)
    veltrimora_test_optimization(${target})
    if(VELTRIMORA_UNITY_TESTS)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${VELTRIMORA_UNITY_TESTS})
    endif()
endfunction()

# Test programs. Extra sources (fixtures, helpers) sit in tests/ without the _test suffix.
# SOURCE_DIR names another folder of sources (the root tests/ folder is its own).
#   LARGE_SUITES: a regular expression of the suites that move hundreds of megabytes through
#   processes of their own, or keep a server's every slot busy with attacks; no two of them run
#   at once.
function(veltrimora_tests target)
    cmake_parse_arguments(ARG "" "SOURCE_DIR;LARGE_SUITES" "DEPS" ${ARGN})
    if(NOT ARG_SOURCE_DIR)
        set(ARG_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    veltrimora_test_compile(${target})
    target_compile_definitions(${target} PRIVATE
        VELTRIMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VELTRIMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    veltrimora_test_suites(${target} LARGE_SUITES "${ARG_LARGE_SUITES}")
endfunction()

# One CTest test per GoogleTest suite of a test program, each running its suite's tests in one
# process: a program linked with the sanitizers spends about half a second starting, more than
# most of its tests take, and it used to start once per test. The suites are listed when CTest
# runs, from the program as built (cmake/test_suites.cmake).
#   veltrimora_test_suites(target [LARGE_SUITES regex] [PROPERTIES name value ...])
function(veltrimora_test_suites target)
    cmake_parse_arguments(ARG "" "LARGE_SUITES" "PROPERTIES" ${ARGN})
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
    set(properties "")
    foreach(item ${ARG_PROPERTIES})
        string(APPEND properties " [==[${item}]==]")
    endforeach()
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(tests_file [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(working_directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(timeout ${VELTRIMORA_TEST_TIMEOUT})
set(properties${properties})
set(large_suites [==[${ARG_LARGE_SUITES}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/test_suites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The hub program among a program's own files: copied into "resources" beside the program when it
# is built, where the application looks for it first (an installation puts it in
# share/veltrimora, where it looks next).
function(veltrimora_hub_resource target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/resources
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/hub/vorno_hub.py
            $<TARGET_FILE_DIR:${target}>/resources/vorno_hub.py
        VERBATIM)
endfunction()

# libFuzzer targets (-DVELTRIMORA_FUZZ=ON, clang). Each target is one folder
# <library>/fuzz/<name>/ holding a CMakeLists.txt with one veltrimora_fuzz() call, the target's
# source, its seed corpus in corpus/ and optionally a libFuzzer dictionary fuzz.dict; adding a
# target needs nothing else. scripts/fuzz builds the target "fuzz_targets" and runs what the
# manifest "fuzz-targets.tsv" in the build tree lists.
#   veltrimora_fuzz(name SOURCES ... [DEPS ...] [MAX_LEN bytes])
function(veltrimora_fuzz name)
    cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS" ${ARGN})
    if(NOT ARG_MAX_LEN)
        set(ARG_MAX_LEN 4096)
    endif()
    set(target ${name}_fuzz)
    add_executable(${target} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${target})
    set_property(GLOBAL APPEND PROPERTY VELTRIMORA_FUZZ_MANIFEST
        "${name}\t$<TARGET_FILE:${target}>\t${CMAKE_CURRENT_SOURCE_DIR}\t${ARG_MAX_LEN}")
endfunction()

# Adds every target folder under <folder>/fuzz/ of the given library folders and writes the
# manifest: one line per target, "name<TAB>program<TAB>folder<TAB>max_len".
function(veltrimora_fuzz_targets)
    add_custom_target(fuzz_targets)
    foreach(folder ${ARGN})
        file(GLOB lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/fuzz/*/CMakeLists.txt)
        list(SORT lists)
        foreach(list ${lists})
            get_filename_component(dir ${list} DIRECTORY)
            add_subdirectory(${dir})
        endforeach()
    endforeach()
    get_property(lines GLOBAL PROPERTY VELTRIMORA_FUZZ_MANIFEST)
    list(JOIN lines "\n" content)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.tsv CONTENT "${content}\n")
endfunction()
