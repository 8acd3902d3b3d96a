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
# programs), registered with ctest and labelled by the folder's kind ("unit", "integration"),
# so the fast loop is `ctest --preset release -L unit`. LABEL names a narrower label that
# starts with the kind ("integration-keys"), so that `-L integration` still selects it. Each
# label has a target that builds every program carrying it (tests-unit ...), so that a
# preset can build just the tests it runs.
#   vt_test(core_tests DIR unit/core DEPS vt_core)
function(vt_test name)
    cmake_parse_arguments(ARG "" "DIR;LABEL" "DEPS;SOURCES" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
    if(NOT _sources)
        return()
    endif()
    add_executable(${name} ${_sources} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} vt_version vt_test_support GTest::gtest
                                          GTest::gmock GTest::gtest_main vt_warnings vt_sanitizers)
    string(REGEX MATCH "^[a-z0-9]+" _label "${ARG_DIR}")
    if(ARG_LABEL)
        if(NOT ARG_LABEL MATCHES "^${_label}-")
            message(FATAL_ERROR "vt_test(${name}): LABEL must start with ${_label}-")
        endif()
        set(_label ${ARG_LABEL})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_label}")
    if(NOT TARGET tests-${_label})
        add_custom_target(tests-${_label})
    endif()
    add_dependencies(tests-${_label} ${name})
endfunction()
