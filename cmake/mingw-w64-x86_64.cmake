# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# std::thread and std::mutex work). The C and C++ runtimes and winpthread are
# linked statically: the plug-ins and tools need no MinGW DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZSP_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZSP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZSP_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZSP_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ZSP_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZSP_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Target libraries come from the MinGW tree and the dependencies folder
# (ZSP_WINDOWS_DEPS); programs and CMake packages (JUCE, its juceaide) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZSP_MINGW_TRIPLET} ${ZSP_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Debian's JUCE package lives under the build machine's multiarch folder.
list(APPEND CMAKE_PREFIX_PATH /usr/lib/x86_64-linux-gnu/cmake)

# Large files: MinGW's 32-bit fseeko/ftello otherwise cut at 2 GB.
add_compile_definitions(_FILE_OFFSET_BITS=64 _USE_MATH_DEFINES)
add_link_options(-static -static-libgcc -static-libstdc++)

# Built programs (the demo writer, the tests) run under Wine, in a prefix of
# the build's own: never the user's ~/.wine. Without .NET and the HTML
# engine: making the prefix would otherwise offer to download Wine's Mono
# and Gecko.
find_program(ZSP_WINE NAMES wine)
if(ZSP_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
        "WINEDLLOVERRIDES=mscoree,mshtml=" ${ZSP_WINE})
endif()
