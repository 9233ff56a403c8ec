# Motion indexes: the run's slowdown while building one, their size per hour, and a re-query of
# one hour of 1080p30 against decoding it.
if(TARGET casemire_analysis)
    set(_motion_index_bench_sources ${CMAKE_CURRENT_LIST_DIR}/bench_motion_index.cpp)
    set(_motion_index_bench_libs casemire::analysis casemire::playback)
    if(NOT TARGET casemire_testsupport)
        list(APPEND _motion_index_bench_sources
             ${PROJECT_SOURCE_DIR}/tests/support/media_fixtures.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
        find_package(GTest REQUIRED)
        list(APPEND _motion_index_bench_libs GTest::gtest opencv_imgcodecs opencv_videoio)
    endif()
    casemire_add_bench(bench_motion_index SOURCES ${_motion_index_bench_sources}
                       LIBS ${_motion_index_bench_libs})
    target_compile_definitions(bench_motion_index PRIVATE
                               VT_VTSTREAM_DIR="$<TARGET_FILE_DIR:vtstream>")
    add_dependencies(bench_motion_index vtstream)
endif()
