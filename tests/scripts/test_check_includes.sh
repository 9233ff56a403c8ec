#!/usr/bin/env bash
# The include check against small trees of its own: a tree that keeps the layering passes, and each
# way round the layering is named. Usage: test_check_includes.sh <scratch folder>
set -euo pipefail
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check_includes.sh"
scratch=${1:?scratch folder}
rm -rf "$scratch"
mkdir -p "$scratch"

failures=0

# A tree that keeps the layering: a library, its test, a helper, the interface and the detector
# library.
make_clean_tree() {
    local root=$1
    rm -rf "$root"
    mkdir -p "$root"/src/{utils,core,playback,ui,analyze_cli,report} "$root"/tests/{core,support,ui} \
        "$root"/vtstream/src "$root"/bench
    printf '#include "core/project.h"\n#include "utils/logging.h"\n#include <QString>\n#include <vector>\n' \
        > "$root/src/playback/reader.cpp"
    printf '#include "analysis/analyzer.h"\n#include <QCoreApplication>\n' > "$root/src/analyze_cli/main.cpp"
    printf '#include "playback/reader.h"\n#include <QtWidgets/QWidget>\n#include <QImage>\n' \
        > "$root/src/ui/window.cpp"
    printf '#include "core/project.h"\n#include <QPainter>\n#include <QPdfWriter>\n' > "$root/src/report/report_pdf.cpp"
    printf '#include "core/project.h"\n#include "support/test_support.h"\n' > "$root/tests/core/test_project.cpp"
    printf '#include "playback/reader.h"\n#include <QTimer>\n' > "$root/tests/support/reader_util.h"
    printf '#include <QPushButton>\n#include "support/test_support.h"\n' > "$root/tests/ui/test_window.cpp"
    printf '#include "vtstream/motion.h"\n#include <opencv2/core.hpp>\n' > "$root/vtstream/src/motion.cpp"
    printf '#include "ui/main_window.h"\n' > "$root/bench/bench_window.cpp"
}

# expect <name> <status> <message or ''> : runs the check over $root
expect() {
    local name=$1 want_status=$2 want_text=$3 out status=0
    out=$(INCLUDE_CHECK_ROOT="$root" "$check" 2>&1) || status=$?
    if [ "$status" -ne "$want_status" ] || { [ -n "$want_text" ] && [[ $out != *"$want_text"* ]]; }; then
        echo "FAIL $name: status $status (want $want_status), output:" >&2
        echo "$out" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# case <name> <file> <line> <message>: one line added to a clean tree must be caught.
case_fails() {
    local name=$1 file=$2 line=$3 text=$4
    root="$scratch/$name"
    make_clean_tree "$root"
    mkdir -p "$(dirname "$root/$file")"
    printf '%s\n' "$line" >> "$root/$file"
    expect "$name" 1 "$text"
}

root="$scratch/clean"
make_clean_tree "$root"
expect clean_tree 0 "layering respected"

case_fails library_above src/playback/reader.cpp '#include "ui/window.h"' \
    "playback may not include 'ui/window.h'"
case_fails analysis_command_widgets src/analyze_cli/main.cpp '#include <QApplication>' \
    "'QApplication': Qt Widgets outside the interface"
case_fails helper_widgets tests/support/reader_util.h '#include <QtWidgets/QDialog>' \
    "'QtWidgets/QDialog': Qt Widgets outside the interface"
case_fails helper_above tests/support/reader_util.h '#include "ui/window.h"' \
    "tests/support may not include 'ui/window.h'"
case_fails library_test_widgets tests/core/test_project.cpp '#include <QWidget>' \
    "Qt Widgets outside the interface"
case_fails library_test_above tests/core/test_project.cpp '#include "ui/window.h"' \
    "tests/core may not include 'ui/window.h'"
case_fails lower_case_header src/core/model.cpp '#include <qwidget.h>' \
    "'qwidget.h': Qt Widgets outside the interface"
case_fails module_header src/core/model.cpp '#  include <QtWidgets>' \
    "'QtWidgets': Qt Widgets outside the interface"
case_fails gui_below_interface src/playback/reader.cpp '#include <QPainter>' \
    "'QPainter': Qt Gui below the interface"
case_fails report_widgets src/report/report_pdf.cpp '#include <QTextEdit>' \
    "'QTextEdit': Qt Widgets outside the interface"
case_fails verifier_qt src/verify_cli/main.cpp '#include <QString>' \
    "verify_cli uses no Qt"
case_fails quoted_climb src/ui/window.cpp '#include "../core/project.h"' \
    "climbs out of its folder"
case_fails angled_climb bench/bench_window.cpp '#include <../src/core/project.h>' \
    "climbs out of its folder"
case_fails detector_library_qt vtstream/src/motion.cpp '#include <QString>' \
    "vtstream uses no Qt"
case_fails detector_library_app vtstream/src/motion.cpp '#include "core/project.h"' \
    "vtstream may not include 'core/project.h'"
case_fails folder_without_row src/newlib/thing.cpp '#include <vector>' \
    "src/newlib has no row"
case_fails test_folder_without_row tests/newlib/test_thing.cpp '#include <vector>' \
    "tests/newlib has no row"

# A folder with no C++ in it (scripts, data) needs no row.
root="$scratch/scripts_only"
make_clean_tree "$root"
mkdir -p "$root/tests/scripts" && echo 'exit 0' > "$root/tests/scripts/run.sh"
expect folder_without_code 0 "layering respected"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "all cases passed"
