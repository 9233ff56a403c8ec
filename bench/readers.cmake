# Frame readers on a generated 60 s 1080p30 H.264 clip: sequential throughput against a bare FFmpeg
# decode loop, random frame-accurate seeks against decoding from the keyframe before the target,
# and resident memory over the whole file.
if(TARGET casemire_playback)
    set(_readers_bench_sources ${CMAKE_CURRENT_LIST_DIR}/bench_readers.cpp)
    set(_readers_bench_libs casemire::playback opencv_imgproc)
    if(NOT TARGET casemire_testsupport)
        # Built without the tests: take the clip generator in directly.
        list(APPEND _readers_bench_sources
             ${PROJECT_SOURCE_DIR}/tests/support/media_fixtures.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
        find_package(GTest REQUIRED)
        list(APPEND _readers_bench_libs GTest::gtest opencv_imgcodecs opencv_videoio)
    endif()
    casemire_add_bench(bench_readers SOURCES ${_readers_bench_sources} LIBS ${_readers_bench_libs})
endif()
