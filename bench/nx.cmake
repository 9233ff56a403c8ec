# A 500 MB export downloaded from the loopback Nx simulator through the recorder adapter (Digest,
# streaming to disk, SHA-256 while streaming) against the curl tool fetching the same address in
# the same run, with the adapter's peak memory for two file sizes.
if(TARGET vtcore AND TARGET casemire_fake_http)
    casemire_add_bench(bench_nx_download
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_nx_download.cpp
        LIBS vtcore::vtcore casemire_fake_http)
endif()
