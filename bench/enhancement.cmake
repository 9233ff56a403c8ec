# Each stacking method on 100 frames of 1080p (each in a process of its own) against a plain
# accumulation of the same frames, and each super-resolution network on a 192x144 region and a
# whole 768x576 frame of vtest.avi against bicubic on the same input; peak memory of each case.
if(TARGET casemire_enhancement AND TARGET casemire_playback AND TARGET casemire_testsupport)
    casemire_add_bench(bench_enhancement
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_enhancement.cpp
        LIBS casemire::enhancement casemire::playback)
endif()
