# Runs a program that crashes in each Wine prefix of the tests and fails
# unless it ended on its own with a failure status. A debugger that took
# over the crash would hold it until the time limit below, or end it with
# status 0 so that a crashing test would pass.
# PREFIXES: the prefixes' folders separated by "|".
string(REPLACE "|" ";" prefixes "${PREFIXES}")
foreach(prefix IN LISTS prefixes)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${prefix} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" ${WINE} ${PROGRAM}
        RESULT_VARIABLE result
        OUTPUT_QUIET ERROR_QUIET
        TIMEOUT 60)
    if(NOT result MATCHES "^[0-9]+$")
        message(FATAL_ERROR "in ${prefix} the crashing program did not end: ${result}")
    endif()
    if(result EQUAL 0)
        message(FATAL_ERROR "in ${prefix} the crashing program ended with status 0")
    endif()
    message(STATUS "${prefix}: status ${result}")
endforeach()
