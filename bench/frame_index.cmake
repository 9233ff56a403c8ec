# The frame index against a bare packet read of a 1080p clip, and random seeks on variable-rate
# 1080p footage against decoding from the keyframe before the picture.
if(TARGET casemire_playback)
    set(_index_bench_sources ${CMAKE_CURRENT_LIST_DIR}/bench_frame_index.cpp)
    set(_index_bench_libs casemire::playback opencv_imgproc)
    if(NOT TARGET casemire_testsupport)
        # Built without the tests: take the clip generator in directly.
        list(APPEND _index_bench_sources
             ${PROJECT_SOURCE_DIR}/tests/support/media_fixtures.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
        find_package(GTest REQUIRED)
        list(APPEND _index_bench_libs GTest::gtest opencv_imgcodecs opencv_videoio)
    endif()
    casemire_add_bench(bench_frame_index SOURCES ${_index_bench_sources} LIBS ${_index_bench_libs})
endif()
