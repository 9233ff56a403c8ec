#!/usr/bin/env bash
# Regenerates the README's screenshots (docs/screenshots) from the real window under Xvfb: a case
# under review in the dark and the light theme, the toolbar and the transport bar, and the review
# of several cameras on one wall clock.
# Needs a build (scripts/setup.sh) and the real footage (vtest.avi from ../shared/media or the test
# data cache); falls back to a generated clip.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$here/build}"
out="$here/docs/screenshots"
video=""
for candidate in "$here/../shared/media/vtest.avi" "$build_dir/testdata/media/vtest.avi"; do
    [ -f "$candidate" ] && { video=$candidate; break; }
done
if [ -z "$video" ]; then
    video="$build_dir/test-tmp/screenshots-clip.mp4"
    mkdir -p "$(dirname "$video")"
    ffmpeg -v error -y -f lavfi -i testsrc2=size=768x576:rate=10 -t 30 -pix_fmt yuv420p "$video"
fi
cmake --build "$build_dir" --target docs_screenshots >/dev/null
xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/docs_screenshots" "$video" "$out"
# An analysis run through the window and its review (run-*.png, review-*.png): the real detector
# library and footage (vtest.avi, found by the tests' media lookup); nothing is written without it.
if cmake --build "$build_dir" --target analysis_screenshots >/dev/null 2>&1; then
    VT_TEST_DATA="$build_dir/testdata" \
        xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/analysis_screenshots" "$out"
fi
# A new question asked of the run's motion index (requery-*.png), with the same footage.
if cmake --build "$build_dir" --target requery_screenshots >/dev/null 2>&1; then
    VT_TEST_DATA="$build_dir/testdata" \
        xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/requery_screenshots" "$out"
fi
# The recorder import dialog's three pages, against the loopback recorder simulator.
if cmake --build "$build_dir" --target nvr_import_screenshots >/dev/null 2>&1; then
    VT_TEST_TMP="$build_dir/test-tmp" VT_TEST_DATA="$build_dir/testdata" \
        xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/nvr_import_screenshots" "$out"
fi
# The image enhancement dialog on a real frame: a region stacked and upscaled (by a network when
# ../shared/models/superres holds one), in both themes.
cmake --build "$build_dir" --target enhance_dialog_screenshots >/dev/null
enhance_args=("$video" "$out")
[ -d "$here/../shared/models/superres" ] && enhance_args+=("$here/../shared/models/superres")
xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/enhance_dialog_screenshots" \
    "${enhance_args[@]}"
# The redaction dialog on a real picture (redaction-*.png, redaction-before-after.jpg): the people
# the object detector finds and a box drawn by hand, followed across the range.
if cmake --build "$build_dir" --target redaction_screenshots >/dev/null 2>&1; then
    xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/redaction_screenshots" "$video" "$out"
fi
# Several cameras on one wall clock (the case timeline, the synchronised review, the wall-clock
# dialog), in both themes, with the three real clips when ../shared/media has them.
media="$here/../shared/media"
if [ -f "$media/vtest.avi" ] && [ -f "$media/tree.avi" ] && [ -f "$media/Megamind_bugy.avi" ]; then
    cmake --build "$build_dir" --target sync_review_screenshots >/dev/null
    xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/sync_review_screenshots" "$out" \
        "$media/vtest.avi" "$media/tree.avi" "$media/Megamind_bugy.avi"
fi
# The case report of a generated case (three videos, two runs, ten flagged events, two clips and a
# still) printed to PDF, its first page and first page of events as pictures (report-page-*.png);
# the disclosure package's dialog, a report's progress and its message, in both themes.
cmake --build "$build_dir" --target report_sample report_screenshots >/dev/null
sample="$build_dir/test-tmp/report-sample"
QT_QPA_PLATFORM=offscreen VT_TEST_DATA="$build_dir/testdata" HOME="$sample/home" \
    "$build_dir/tests/report/report_sample" "$sample" >/dev/null
pdf="$sample/case/reports/case_report.pdf"
events_page=$(pdftotext "$pdf" - | awk 'BEGIN { RS = "\f" } /Events .*or reviewed/ { print NR; exit }')
pdftoppm -r 80 -png -singlefile -f 1 -l 1 "$pdf" "$out/report-page-first"
pdftoppm -r 80 -png -singlefile -f "$events_page" -l "$events_page" "$pdf" "$out/report-page-events"
VT_TEST_TMP="$build_dir/test-tmp" VT_TEST_DATA="$build_dir/testdata" \
    xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/report_screenshots" "$out"
# The case-wide list of incidents, tracks and events and a track's path over the player, in both
# themes: vtest.avi analysed by vtcasemire-analyze (motion-gated detector, two areas) and tree.avi
# (motion), both results brought in through the window's import. Needs the detector's network.
if [ -f "$media/vtest.avi" ] && [ -f "$media/tree.avi" ] &&
    cmake --build "$build_dir" --target case_events_screenshots vtcasemire-analyze >/dev/null 2>&1; then
    work="$build_dir/test-tmp/case-events-screenshots"
    mkdir -p "$work"
    cat >"$work/walkway-areas.json" <<'JSON'
[{"name": "Walkway", "points": [[0.0, 0.30], [1.0, 0.22], [1.0, 0.75], [0.0, 0.70]]},
 {"name": "Junction", "points": [[0.48, 0.36], [0.68, 0.36], [0.68, 0.56], [0.48, 0.56]]}]
JSON
    cat >"$work/walkway-config.json" <<'JSON'
{"motion": {"enabled": true, "threshold": 400},
 "rfdetr": {"enabled": true, "threshold": 40,
            "properties": {"threshold": 40, "sample_fps": 5}}}
JSON
    analyze="$build_dir/bin/vtcasemire-analyze"
    if "$analyze" "$media/vtest.avi" --analytics motion,rfdetr --config "$work/walkway-config.json" \
        --aoi "$work/walkway-areas.json" --out "$work/vtest-result.json" &&
        "$analyze" "$media/tree.avi" --analytics motion --out "$work/tree-result.json"; then
        xvfb-run -a -s "-screen 0 1600x1000x24" "$build_dir/tests/ui/case_events_screenshots" \
            "$out" "$media/vtest.avi" "$work/vtest-result.json" "$media/tree.avi" \
            "$work/tree-result.json"
    fi
fi
