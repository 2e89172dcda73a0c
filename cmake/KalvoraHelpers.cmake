# kalvora_library(NAME DEPS ...): the static library of one subsystem folder under src/.
# Every .cpp in the folder belongs to it; headers are included as "folder/Type.hpp".
# BACKENDS names subfolders whose .cpp files belong to the same library (platform/x11 and the
# like: one library, its implementations sorted by kind).
function(kalvora_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;BACKENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(backend IN LISTS ARG_BACKENDS)
        file(GLOB backend_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${backend}/*.cpp)
        list(APPEND sources ${backend_sources})
    endforeach()
    if(NOT sources)
        # A subsystem that so far has only headers.
        add_library(kalvora_${name} INTERFACE)
        target_include_directories(kalvora_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(kalvora_${name} INTERFACE kalvora_options ${ARG_DEPS})
        return()
    endif()
    add_library(kalvora_${name} STATIC ${sources})
    target_include_directories(kalvora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kalvora_${name} PUBLIC kalvora_options ${ARG_DEPS})
endfunction()

# kalvora_test_suite(NAME DEPS ...): one GoogleTest executable per tests/<subsystem> folder.
# Test cases are discovered when ctest runs, so a build never executes test binaries.
function(kalvora_test_suite name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
    if(NOT sources)
        return()
    endif()
    add_executable(kalvora_${name}_tests ${sources})
    target_link_libraries(kalvora_${name}_tests PRIVATE kalvora_test_support ${ARG_DEPS})
    gtest_discover_tests(kalvora_${name}_tests
        DISCOVERY_MODE PRE_TEST
        PROPERTIES SKIP_RETURN_CODE 77 LABELS ${name}
        TEST_PREFIX "${name}.")
endfunction()
