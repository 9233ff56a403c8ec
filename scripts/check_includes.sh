#!/usr/bin/env bash
# Checks the layering of the libraries by their includes, before anything is compiled:
#   - a library includes only its own headers and those of the libraries it may use (below);
#   - no include climbs out of its folder ("../"), which would get round the include paths;
#   - Qt Widgets appear only in ui and app; the libraries below them use Qt Core at most, but for
#     report, which prints the case report with Qt Gui's PDF writer.
# The build enforces the same through each library's include path; this check names the culprit
# in one line instead of a compiler error, and runs in CI before the build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

declare -A ALLOWED=(
    [utils]="utils"
    [core]="core utils"
    [playback]="playback core utils"
    [analysis]="analysis playback core utils vtstream"
    [enhancement]="enhancement playback core utils"
    [export]="export playback core utils"
    [redaction]="redaction export analysis playback core utils vtstream"
    [nvr]="nvr playback core utils vtcore"
    [disclosure]="disclosure core utils"
    [verify_cli]="disclosure core utils"
    [report]="report disclosure core utils"
    [ui]="ui report disclosure nvr redaction export enhancement analysis playback core utils vtcore vtstream"
    [app]="app ui report disclosure nvr redaction export enhancement analysis playback core utils vtcore vtstream"
)
WIDGETS_RE='#include <(QtWidgets/|QWidget|QDialog|QMainWindow|QApplication|QMessageBox|QPushButton|QLabel|QLayout|QHBoxLayout|QVBoxLayout|QGridLayout|QFileDialog|QMenu|QAction|QToolBar|QStatusBar|QTreeWidget|QListWidget|QTreeView|QListView|QSplitter|QProgressDialog|QCheckBox|QComboBox|QSpinBox|QLineEdit|QTextEdit|QStyle|QScrollArea|QFrame|QGroupBox|QSlider|QToolButton|QTabWidget|QAbstractButton|QAbstractItemView)\b'
QTGUI_RE='#include <(QtGui/|QImage|QPixmap|QPainter|QColor|QIcon|QFont|QGuiApplication|QPolygon|QPen|QBrush|QKeyEvent|QMouseEvent)\b'

fail=0
report() { echo "include check: $*" >&2; fail=1; }

for lib in "${!ALLOWED[@]}"; do
    dir="src/$lib"
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' file; do
        while IFS= read -r line; do
            inc=${line#*\"}; inc=${inc%%\"*}
            case "$inc" in
                ../*|*/../*) report "$file: '$inc' climbs out of its folder" ; continue ;;
                */*) ;;
                *) continue ;; # a file beside this one
            esac
            prefix=${inc%%/*}
            [[ " ${ALLOWED[$lib]} " == *" $prefix "* ]] || report "$file: $lib may not include '$inc'"
        done < <(grep -hE '^\s*#\s*include\s+"' "$file" || true)
        if [ "$lib" != ui ] && [ "$lib" != app ]; then
            grep -nE "$WIDGETS_RE" "$file" | sed "s|^|$file: Qt Widgets outside ui: |" >&2 && fail=1
            # The report library prints its pages with Qt Gui's PDF writer; it is built with the
            # interface and uses no widget.
            if [ "$lib" != report ]; then
                grep -nE "$QTGUI_RE" "$file" | sed "s|^|$file: Qt Gui below ui (Qt Core only): |" >&2 && fail=1
            fi
        fi
    done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done

# The stand-alone libraries see nothing of the application.
for lib in vtstream vtcore; do
    [ -d "$lib" ] || continue
    if hits=$(grep -rnE '^\s*#\s*include\s+"(\.\./|core/|playback/|analysis/|ui/|utils/|nvr/|export/|redaction/|enhancement/|app/)' "$lib"); then
        echo "$hits" | sed "s|^|include check: $lib must stand alone: |" >&2
        fail=1
    fi
    if hits=$(grep -rnE '^\s*#\s*include\s+<Q' "$lib"); then
        echo "$hits" | sed "s|^|include check: $lib uses no Qt: |" >&2
        fail=1
    fi
done

[ "$fail" -eq 0 ] && echo "include check: layering respected"
exit "$fail"
