# casemire_add_library(<target> ALIAS <ns::name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per subsystem folder of src/. Its headers are included as "<folder>/x.h".
#
# The layering is enforced by the include path: a library does not get src/ (which would show it
# every other library's headers) but a folder of the build tree that holds one link,
# <folder> -> src/<folder>. Whoever links the library gets that folder too, and nobody else does,
# so including a header of a library one does not link fails to compile.
function(casemire_add_library target)
    cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    casemire_expose_headers(${target} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    if(ARG_ALIAS)
        add_library(${ARG_ALIAS} ALIAS ${target})
    endif()
endfunction()

# Makes the headers of <dir> includable as "<name of dir>/x.h" by <target> and whoever links it.
function(casemire_expose_headers target dir)
    get_filename_component(prefix ${dir} NAME)
    set(include_root ${CMAKE_BINARY_DIR}/include/${target})
    file(MAKE_DIRECTORY ${include_root})
    if(NOT EXISTS ${include_root}/${prefix})
        file(CREATE_LINK ${dir} ${include_root}/${prefix} SYMBOLIC)
    endif()
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${include_root})
    else()
        target_include_directories(${target} PUBLIC ${include_root})
    endif()
endfunction()

# casemire_add_test(<name> SOURCES ... LIBS ... LABELS ... [QT] [MEDIA] [TIMEOUT s])
# Registers one test binary as one CTest test. QT: runs under the offscreen platform.
# MEDIA: needs the shared footage fixture (see tests/CMakeLists.txt). Test helpers are included as
# "support/x.h" (tests/support); a test's own folder is reached by quoted relative includes.
function(casemire_add_test name)
    cmake_parse_arguments(ARG "QT;MEDIA;NO_GTEST_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set(main_lib GTest::gtest_main)
    if(ARG_NO_GTEST_MAIN)
        set(main_lib GTest::gtest)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} casemire_testsupport GTest::gmock ${main_lib})
    add_test(NAME ${name} COMMAND ${name})
    # A home of the tests' own: what the application keeps in the user's configuration folder
    # (settings, the examiner's signing key) is never taken from or written to the real one.
    set(env "VT_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
            "VT_TEST_DATA=${CMAKE_BINARY_DIR}/testdata"
            "VT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
            "HOME=${CMAKE_BINARY_DIR}/test-home")
    if(ARG_QT)
        list(APPEND env "QT_QPA_PLATFORM=offscreen")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS "${ARG_LABELS}")
    if(ARG_TIMEOUT)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_MEDIA)
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED shared_media)
    endif()
endfunction()
