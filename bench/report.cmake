# The case report of 5,000 events with 500 flagged through the window (time, interface stalls)
# and its stages against Qt printing the same page by itself.
if(TARGET casemire_ui AND TARGET casemire_report_case)
    casemire_add_bench(bench_report
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_report.cpp
        LIBS casemire::ui casemire_report_case)
endif()
