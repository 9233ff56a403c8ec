# Fingerprinting a 1 GiB file against sha256sum of the same file, and the window's interface
# thread while it fingerprints that file in the background.
if(TARGET casemire_ui)
    casemire_add_bench(bench_custody
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_custody.cpp
        LIBS casemire::ui)
endif()
