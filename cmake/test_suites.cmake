# Read by CTest before it runs the tests of one GoogleTest program (see veltrimora_test_suites in
# veltrimora.cmake): lists the program's test suites once per build of the program and adds one
# CTest test per suite, which runs that suite's tests in one process.
#
# Expects: program, tests_file (the list this writes and includes), working_directory,
# timeout (seconds for one test; a suite gets it once per test, up to three times) and
# properties (more test properties, a list of name-value pairs) and large_suites (a regular
# expression of suites that share one lock, so that no two run at once; empty: none). Under the
# sanitizers two of them at once on a small machine took each other past their waits.

if(NOT EXISTS "${program}")
    add_test([==[${program}_NOT_BUILT]==] "${program}")
    return()
endif()

# Listed again when the program, this script or the settings that include it (time-out,
# properties) are newer than the list.
if(NOT EXISTS "${tests_file}" OR "${program}" IS_NEWER_THAN "${tests_file}"
        OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${tests_file}"
        OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${tests_file}")
    execute_process(COMMAND "${program}" --gtest_list_tests
        WORKING_DIRECTORY "${working_directory}"
        TIMEOUT 60
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE listing_errors
        RESULT_VARIABLE listing_result)
    if(NOT listing_result EQUAL 0)
        message(FATAL_ERROR
            "${program} --gtest_list_tests failed (${listing_result}):\n${listing}${listing_errors}")
    endif()
    # A parameterised test's line ends in "  # GetParam() = ...", whose text could hold characters
    # that CMake's lists treat specially; only the names are needed.
    string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")

    set(suites "")
    set(suite "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
            set(suite "${CMAKE_MATCH_1}")
            list(APPEND suites "${suite}")
            set(count_${suite} 0)
        elseif(suite AND line MATCHES "^  [A-Za-z_]" AND NOT line MATCHES "^  DISABLED_"
                AND NOT suite MATCHES "(^|/)DISABLED_")
            math(EXPR count_${suite} "${count_${suite}} + 1")
        endif()
    endforeach()

    set(content "")
    foreach(suite IN LISTS suites)
        set(multiple ${count_${suite}})
        set(disabled FALSE)
        if(multiple GREATER 3)
            set(multiple 3)
        elseif(multiple LESS 1)
            # Only disabled tests: the roles that other tests start as child processes.
            set(multiple 1)
            set(disabled TRUE)
        endif()
        math(EXPR suite_timeout "${timeout} * ${multiple}")
        string(APPEND content
            "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
            "set_tests_properties([==[${suite}]==] PROPERTIES\n"
            "    WORKING_DIRECTORY [==[${working_directory}]==]\n"
            "    TIMEOUT ${suite_timeout}\n"
            "    DISABLED ${disabled}")
        foreach(item IN LISTS properties)
            string(APPEND content " [==[${item}]==]")
        endforeach()
        if(large_suites AND suite MATCHES "^(${large_suites})$")
            string(APPEND content " RESOURCE_LOCK veltrimora_large_transfers")
        endif()
        string(APPEND content ")\n")
    endforeach()
    file(WRITE "${tests_file}" "${content}")
endif()

include("${tests_file}")
