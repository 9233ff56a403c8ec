# Each stacking method and each available super-resolution network on a 192x144 region and on a
# whole 768x576 frame of vtest.avi, with the peak memory of each run; stacking against a plain
# accumulation of the same frames, networks against bicubic on the same input.
if(TARGET casemire_enhancement AND TARGET casemire_playback AND TARGET casemire_testsupport)
    casemire_add_bench(bench_enhancement
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_enhancement.cpp
        LIBS casemire::enhancement casemire::playback)
endif()
