#!/usr/bin/env bash
# Checks the layering of the libraries by their includes, before anything is compiled:
#   - every folder of src/ and tests/ has a row below, and includes only its own headers and those
#     of the libraries it may use (a test folder: those of the library it tests, the helpers, and,
#     below the interface, any other library below it that the test links to see the two together);
#   - no include climbs out of its folder ("../", quoted or in angle brackets), anywhere in the
#     tree, which would get round the include paths;
#   - Qt Widgets and Qt Gui appear only in ui and app (and their tests), Qt Gui also in the report
#     (its PDF pages); the libraries below them, their tests, the analysis command and the test
#     helpers use Qt Core at most; the two stand-alone libraries and the disclosure package's
#     library and verifier use no Qt at all. The headers of each Qt module are taken from Qt's own
#     include folder, so every spelling counts: <QWidget>, <qwidget.h>, <QtWidgets/QWidget>,
#     <QtWidgets>.
# The build enforces the same through each library's include path; this check names the culprit
# in one line instead of a compiler error. It runs as a test of every build tree.
# Qt's headers are found with qtpaths6 unless QT_HEADERS names their folder; INCLUDE_CHECK_ROOT
# checks another tree than this checkout (the check's own tests do).
set -euo pipefail
shopt -s nullglob
cd "${INCLUDE_CHECK_ROOT:-$(dirname "${BASH_SOURCE[0]}")/..}"

# A folder of src/ and the folders whose headers it may include, its own first.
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
    [analyze_cli]="analyze_cli analysis playback core utils vtstream"
    [verify_cli]="verify_cli disclosure core utils"
    [report]="report disclosure core utils"
    [ui]="ui report disclosure nvr redaction export enhancement analysis playback core utils vtcore vtstream"
    [app]="app ui report disclosure nvr redaction export enhancement analysis playback core utils vtcore vtstream"
)
# The folders that may use Qt Widgets and Qt Gui.
INTERFACE_FOLDERS=" ui app "
# The folders that may use Qt Gui but no widget: the report prints its pages with Qt Gui's PDF
# writer, and is built with the interface.
GUI_FOLDERS=" report "
# The folders that use no Qt at all: the disclosure package's library and its verifier, which
# whoever receives a package runs without Qt.
NO_QT_FOLDERS=" disclosure verify_cli "
# The libraries built without the interface, which the tests below it may link beside their own.
BELOW_INTERFACE="utils core playback analysis enhancement export redaction nvr disclosure vtstream vtcore"
# The test helpers (tests/support) serve the tests of every library, the interface's included.
SUPPORT_ALLOWED="support playback core utils"
# Qt modules by what they bring: widgets, or painting and windows (Gui).
WIDGET_MODULES="QtWidgets QtOpenGLWidgets QtPrintSupport"
GUI_MODULES="QtGui QtOpenGL"

fail=0
report() { echo "include check: $*" >&2; fail=1; }

qt_headers=${QT_HEADERS:-$(qtpaths6 --query QT_INSTALL_HEADERS 2>/dev/null || true)}
if [ -z "$qt_headers" ] || [ ! -d "$qt_headers/QtWidgets" ]; then
    echo "include check: Qt's headers not found (install qt6-base-dev, or set QT_HEADERS)" >&2
    exit 2
fi
# Every header name of a widget or Gui module, and the module's own name, to the module.
declare -A QT_MODULE_OF=()
for module in $WIDGET_MODULES $GUI_MODULES; do
    [ -d "$qt_headers/$module" ] || continue
    QT_MODULE_OF[$module]=$module
    for header in "$qt_headers/$module"/*; do
        QT_MODULE_OF[${header##*/}]=$module
    done
done
# Some Qt Core headers are also forwarded from the Gui folder; those stay Qt Core.
for header in "$qt_headers/QtCore"/*; do
    unset "QT_MODULE_OF[${header##*/}]"
done

# check_folder <folder> <allowed prefixes> <qt: widgets|gui|core|none>
check_folder() {
    local dir=$1 allowed=" $2 " qt=$3 file line inc prefix header module
    while IFS= read -r -d '' file; do
        while IFS= read -r line; do
            if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]]; then
                inc=${BASH_REMATCH[1]}
                case "$inc" in
                    */*) ;;
                    *) continue ;; # a file beside this one
                esac
                prefix=${inc%%/*}
                [[ $allowed == *" $prefix "* ]] || report "$file: $dir may not include '$inc'"
            elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]*)\> ]]; then
                inc=${BASH_REMATCH[1]}
                [ "$qt" = widgets ] && continue
                if [[ $inc == */* ]]; then
                    module=${inc%%/*}
                else
                    module=${QT_MODULE_OF[$inc]:-}
                    [[ $inc == Q* ]] && [ "$qt" = none ] && module=${module:-Qt}
                fi
                [ -n "$module" ] || continue
                if [ "$qt" = none ] && [[ $module == Qt* ]]; then
                    report "$file: '$inc': $dir uses no Qt"
                elif [[ " $WIDGET_MODULES " == *" $module "* ]]; then
                    report "$file: '$inc': Qt Widgets outside the interface"
                elif [[ " $GUI_MODULES " == *" $module "* ]] && [ "$qt" != gui ]; then
                    report "$file: '$inc': Qt Gui below the interface (Qt Core only)"
                fi
            fi
        done < <(grep -E '^\s*#\s*include' "$file" || true)
    done < <(find "$dir" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print0)
}

qt_rule() {
    if [[ $INTERFACE_FOLDERS == *" $1 "* ]]; then
        echo widgets
    elif [[ $GUI_FOLDERS == *" $1 "* ]]; then
        echo gui
    elif [[ $NO_QT_FOLDERS == *" $1 "* ]]; then
        echo none
    else
        echo core
    fi
}
# A folder with C++ in it (a folder of scripts or data needs no row).
has_code() { [ -n "$(find "$1" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -print -quit)" ]; }

# The application's libraries and programs.
for dir in src/*/; do
    lib=$(basename "$dir")
    has_code "$dir" || continue
    if [ -z "${ALLOWED[$lib]:-}" ]; then
        report "src/$lib has no row in the table of scripts/check_includes.sh"
        continue
    fi
    check_folder "src/$lib" "${ALLOWED[$lib]}" "$(qt_rule "$lib")"
done

# Each library's tests see what the library sees, and the helpers; the helpers themselves are
# shared by all and stay below the interface.
for dir in tests/*/; do
    folder=$(basename "$dir")
    has_code "$dir" || continue
    case "$folder" in
        support) check_folder tests/support "$SUPPORT_ALLOWED" core ;;
        vtstream | vtcore) check_folder "tests/$folder" "$folder support" core ;;
        *)
            if [ -z "${ALLOWED[$folder]:-}" ]; then
                report "tests/$folder has no row in the table of scripts/check_includes.sh"
                continue
            fi
            allowed="${ALLOWED[$folder]} support"
            [ "$(qt_rule "$folder")" = widgets ] || [ "$folder" = report ] || allowed="$allowed $BELOW_INTERFACE"
            check_folder "tests/$folder" "$allowed" "$(qt_rule "$folder")"
            ;;
    esac
done

# The stand-alone libraries see nothing of the application and no Qt.
for lib in vtstream vtcore; do
    [ -d "$lib" ] || continue
    check_folder "$lib" "$lib" none
done

# Nothing anywhere climbs out of its folder.
code_dirs=()
for dir in src tests bench tools vtstream vtcore; do
    [ -d "$dir" ] && code_dirs+=("$dir")
done
if [ ${#code_dirs[@]} -gt 0 ] && hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' \
    '^\s*#\s*include\s*["<]([^">]*/)?\.\./' "${code_dirs[@]}"); then
    echo "$hits" | sed "s|^|include check: climbs out of its folder: |" >&2
    fail=1
fi

[ "$fail" -eq 0 ] && echo "include check: layering respected"
exit "$fail"
