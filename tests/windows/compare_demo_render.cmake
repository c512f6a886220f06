# Renders the demo with the Linux build's render tool and VST3 bundle, and with
# the Windows ones under Wine, and fails unless the two WAVE files are equal.
set(linux_render ${LINUX_BUILD}/tools/render/zsp_render)
set(linux_bundle "${LINUX_BUILD}/plugin/QK71Beatloom_artefacts/Release/VST3/QK71 Beatloom.vst3")
if(NOT EXISTS ${linux_render} OR NOT EXISTS "${linux_bundle}")
    message(FATAL_ERROR "No Linux build in ${LINUX_BUILD} (set ZSP_LINUX_BUILD_DIR): nothing to compare with")
endif()

file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT})

execute_process(
    COMMAND ${linux_render} --plugin ${linux_bundle} --instrument "${LINUX_BUILD}/demo/Beatloom Demo.zse"
            --out ${OUTPUT}/linux.wav
    RESULT_VARIABLE linux_result)
if(NOT linux_result EQUAL 0)
    message(FATAL_ERROR "the Linux rendering failed: ${linux_result}")
endif()

get_filename_component(bundle "${WINDOWS_BUNDLE}" ABSOLUTE)
execute_process(
    COMMAND ${WINE} ${WINDOWS_RENDER} --plugin ${bundle} --instrument "${WINDOWS_DEMO}/Beatloom Demo.zse"
            --out ${OUTPUT}/windows.wav
    RESULT_VARIABLE windows_result)
if(NOT windows_result EQUAL 0)
    message(FATAL_ERROR "the Windows rendering failed: ${windows_result}")
endif()

file(SIZE ${OUTPUT}/linux.wav linux_size)
file(SIZE ${OUTPUT}/windows.wav windows_size)
file(SHA256 ${OUTPUT}/linux.wav linux_hash)
file(SHA256 ${OUTPUT}/windows.wav windows_hash)
if(NOT linux_hash STREQUAL windows_hash)
    message(FATAL_ERROR "the renderings differ: Linux ${linux_size} bytes ${linux_hash}, "
                        "Windows ${windows_size} bytes ${windows_hash}")
endif()
message(STATUS "equal: ${linux_size} bytes, SHA-256 ${linux_hash}")
