# Fixes to Debian's JUCE that cannot wait for a new JUCE: the plug-in client
# module is copied into the build tree, the patches in cmake/juce are applied
# to the copy, and the plug-in wrappers compile their sources from it instead
# of from Debian's module. Included after find_package(JUCE).

find_program(ZSP_PATCH_PROGRAM patch REQUIRED)

set(ZSP_PATCHED_JUCE_MODULE juce_audio_plugin_client)
get_target_property(ZSP_DEBIAN_JUCE_MODULES juce::${ZSP_PATCHED_JUCE_MODULE} INTERFACE_JUCE_MODULE_PATH)
set(ZSP_PATCHED_JUCE_MODULES ${CMAKE_BINARY_DIR}/juce-patched)

file(GLOB ZSP_JUCE_PATCHES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/juce/*.patch)
list(SORT ZSP_JUCE_PATCHES)

# The copy is made again only when Debian's module or a patch changes: its
# files keep their times across reconfigures, so nothing rebuilds for nothing.
set(_zsp_stamp_input "${ZSP_DEBIAN_JUCE_MODULES}")
file(GLOB_RECURSE _zsp_module_files ${ZSP_DEBIAN_JUCE_MODULES}/${ZSP_PATCHED_JUCE_MODULE}/*)
foreach(_zsp_file IN LISTS ZSP_JUCE_PATCHES _zsp_module_files)
    file(SHA256 ${_zsp_file} _zsp_hash)
    string(APPEND _zsp_stamp_input ";${_zsp_file}=${_zsp_hash}")
endforeach()
string(SHA256 _zsp_stamp "${_zsp_stamp_input}")
# An edited patch or an upgraded Debian module configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZSP_JUCE_PATCHES} ${_zsp_module_files})
set(_zsp_stamp_file ${ZSP_PATCHED_JUCE_MODULES}/patched.stamp)
set(_zsp_old_stamp "")
if(EXISTS ${_zsp_stamp_file})
    file(READ ${_zsp_stamp_file} _zsp_old_stamp)
endif()

if(NOT _zsp_old_stamp STREQUAL _zsp_stamp)
    message(STATUS "Patching a copy of JUCE's ${ZSP_PATCHED_JUCE_MODULE} in ${ZSP_PATCHED_JUCE_MODULES}")
    file(REMOVE_RECURSE ${ZSP_PATCHED_JUCE_MODULES})
    file(COPY ${ZSP_DEBIAN_JUCE_MODULES}/${ZSP_PATCHED_JUCE_MODULE} DESTINATION ${ZSP_PATCHED_JUCE_MODULES})
    foreach(_zsp_patch IN LISTS ZSP_JUCE_PATCHES)
        # Exact context only: a patch that no longer fits the module stops the build.
        execute_process(
            COMMAND ${ZSP_PATCH_PROGRAM} -p1 --forward --batch --fuzz=0 --no-backup-if-mismatch
                    -d ${ZSP_PATCHED_JUCE_MODULES} -i ${_zsp_patch}
            RESULT_VARIABLE _zsp_result
            OUTPUT_VARIABLE _zsp_output
            ERROR_VARIABLE _zsp_output)
        if(NOT _zsp_result EQUAL 0)
            file(REMOVE_RECURSE ${ZSP_PATCHED_JUCE_MODULES})
            message(FATAL_ERROR "${_zsp_patch} does not apply to ${ZSP_DEBIAN_JUCE_MODULES}/${ZSP_PATCHED_JUCE_MODULE}:\n${_zsp_output}")
        endif()
    endforeach()
    file(WRITE ${_zsp_stamp_file} "${_zsp_stamp}")
endif()

# Every plug-in wrapper target JUCE made for this platform takes its sources
# from the copy; their relative includes then stay inside the copy.
set(_zsp_from "${ZSP_DEBIAN_JUCE_MODULES}/${ZSP_PATCHED_JUCE_MODULE}/")
set(_zsp_to "${ZSP_PATCHED_JUCE_MODULES}/${ZSP_PATCHED_JUCE_MODULE}/")
foreach(_zsp_kind VST3 VST LV2 Standalone Unity AAX AU AUv3 utils)
    set(_zsp_target ${ZSP_PATCHED_JUCE_MODULE}_${_zsp_kind})
    if(TARGET ${_zsp_target})
        get_target_property(_zsp_sources ${_zsp_target} INTERFACE_SOURCES)
        if(_zsp_sources)
            string(REPLACE "${_zsp_from}" "${_zsp_to}" _zsp_sources "${_zsp_sources}")
            set_property(TARGET ${_zsp_target} PROPERTY INTERFACE_SOURCES "${_zsp_sources}")
        endif()
    endif()
endforeach()

get_target_property(_zsp_sources ${ZSP_PATCHED_JUCE_MODULE}_VST3 INTERFACE_SOURCES)
foreach(_zsp_source IN LISTS _zsp_sources)
    string(FIND "${_zsp_source}" "${_zsp_to}" _zsp_at)
    if(NOT _zsp_at EQUAL 0)
        message(FATAL_ERROR "The VST3 wrapper does not build from the patched copy of JUCE: ${_zsp_source}")
    endif()
endforeach()

# The copy's sources include their module's header by its module path; found
# in Debian's folder, a header both include would come from two files, which
# clang (unlike GCC) does not take for one under "#pragma once". Targets that
# compile the copy find the whole module there.
function(zsp_use_patched_juce target)
    target_include_directories(${target} BEFORE PRIVATE ${ZSP_PATCHED_JUCE_MODULES})
endfunction()
