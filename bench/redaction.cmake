# A redacted copy of 60 s of 1080p30 with five followed targets against a plain export of the
# same range; the time to follow the targets, and the peak memory of each.
if(TARGET casemire_redaction AND TARGET casemire_testsupport)
    casemire_add_bench(bench_redaction
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_redaction.cpp
        LIBS casemire::redaction casemire::export casemire::playback)
endif()
