# Analysis at decode speed: a whole motion analysis (and a motion-gated object-detector run) over a
# generated 60 s 1080p30 H.264 clip and over vtest.avi, as frames per second against a bare
# threaded FFmpeg decode of the same file in the same run, with the peak memory of each.
if(TARGET casemire_analysis)
    set(_analysis_bench_sources ${CMAKE_CURRENT_LIST_DIR}/bench_analysis.cpp)
    set(_analysis_bench_libs casemire::analysis casemire::playback)
    if(NOT TARGET casemire_testsupport)
        list(APPEND _analysis_bench_sources
             ${PROJECT_SOURCE_DIR}/tests/support/media_fixtures.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
        find_package(GTest REQUIRED)
        list(APPEND _analysis_bench_libs GTest::gtest opencv_imgcodecs opencv_videoio)
    endif()
    casemire_add_bench(bench_analysis SOURCES ${_analysis_bench_sources} LIBS ${_analysis_bench_libs})
    target_compile_definitions(bench_analysis PRIVATE VT_VTSTREAM_DIR="$<TARGET_FILE_DIR:vtstream>")
    add_dependencies(bench_analysis vtstream)
endif()
# What tracking adds to a motion-gated object-detector run over real footage of people walking.
if(TARGET casemire_analysis AND TARGET casemire_testsupport)
    casemire_add_bench(bench_tracking SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tracking.cpp
                       LIBS casemire::analysis)
    target_compile_definitions(bench_tracking PRIVATE VT_VTSTREAM_DIR="$<TARGET_FILE_DIR:vtstream>")
    add_dependencies(bench_tracking vtstream)
endif()
