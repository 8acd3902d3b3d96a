# One module = one folder = one library target named vt_<module>.
#   vt_module(core DEPS nlohmann_json::nlohmann_json)
# Sources are the folder's *.cpp; the public include root is src/, so code includes
# "core/url.hpp", "app/settings_files.hpp" and so on.
function(vt_module name)
    cmake_parse_arguments(ARG "" "DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
    if(NOT ARG_DIR)
        set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}/${name}")
    endif()
    file(GLOB _sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
    if(NOT _sources)
        # Header-only so far.
        add_library(vt_${name} INTERFACE)
        target_include_directories(vt_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(vt_${name} INTERFACE ${ARG_DEPS})
        return()
    endif()
    add_library(vt_${name} STATIC ${_sources})
    target_include_directories(vt_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(vt_${name} PUBLIC ${ARG_DEPS} PRIVATE vt_warnings vt_sanitizers
                                                                ${ARG_PRIVATE_DEPS})
endfunction()

# A test program made of every *.cpp in a tests folder (and any SOURCES shared with other
# programs), registered with ctest and labelled by the folder's kind ("unit", "integration")
# and any further LABELS, so the fast loop is `ctest --preset release -L unit`. Each label
# also has a target building every program that carries it (tests-unit, tests-keys ...), so
# a preset can build just the tests it runs.
#   vt_test(core_tests DIR unit/core DEPS vt_core)
function(vt_test name)
    cmake_parse_arguments(ARG "" "DIR" "DEPS;SOURCES;LABELS" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
    if(NOT _sources)
        return()
    endif()
    add_executable(${name} ${_sources} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} vt_test_support GTest::gtest GTest::gmock
                                          GTest::gtest_main vt_warnings vt_sanitizers)
    string(REGEX MATCH "^[a-z0-9]+" _label "${ARG_DIR}")
    set(_labels ${_label} ${ARG_LABELS})
    # The list goes through the discovery script as one value, its separators escaped.
    string(REPLACE ";" "\\;" _labels_value "${_labels}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels_value}")
    foreach(_each IN LISTS _labels)
        if(NOT TARGET tests-${_each})
            add_custom_target(tests-${_each})
        endif()
        add_dependencies(tests-${_each} ${name})
    endforeach()
endfunction()
