// A hand-testing harness, not a test: opens the real main window with a video loaded straight
// into the player (no case needed; the window's own handlers join the player, the transport bar
// and the areas-of-interest pane), so the player can be tried by hand or driven with xdotool
// under Xvfb. Prints the screen positions of the controls it is driven by. Areas drawn here are
// shown but stored nowhere: without a case there is no video or view to keep them.
//
//   ui_player_harness <video> [--polygon]

#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include "core/project.h"
#include "support/example_areas.h"
#include "ui/main_window.h"
#include "ui/playback_controls.h"
#include "ui/polygon_editor.h"
#include "ui/video_player.h"
#include "utils/resources.h"

using namespace casemire;
using namespace casemire::ui;

namespace {

void print_position(const char *name, QWidget *w)
{
    const QPoint centre = w->mapToGlobal(w->rect().center());
    std::printf("%s %d %d\n", name, centre.x(), centre.y());
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <video> [--polygon]\n", argv[0]);
        return 2;
    }
    const QString video = QString::fromLocal8Bit(argv[1]);
    const bool with_polygon =
        argc > 2 && QString::fromLatin1(argv[2]) == QLatin1String("--polygon");

    QFile style(QString::fromStdString(get_resource_path("styles/dark.qss")));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));

    MainWindow window;
    VideoPlayerWidget *player = window.video_player();
    PlaybackControls *controls = window.playback_controls();
    PolygonEditor *editor = window.polygon_editor();

    window.show();
    QObject::connect(player, &VideoPlayerWidget::video_load_failed, &app, [&] {
        std::fprintf(stderr, "could not load %s\n", argv[1]);
        QCoreApplication::exit(1);
    });
    player->load_video(video);
    if (with_polygon) {
        editor->set_polygons(casemire::test::example_areas());
        player->set_editable_polygons(editor->get_editable_polygons());
    }

    QTimer::singleShot(1500, &window, [=] {
        print_position("player", player);
        print_position("play", controls->play_button());
        print_position("stop", controls->stop_button());
        print_position("reverse", controls->reverse_button());
        print_position("faster", controls->faster_button());
        print_position("slower", controls->slower_button());
        print_position("step_forward", controls->step_forward_button());
        print_position("speed", controls->speed_selector());
        print_position("add", editor->list_pane()->add_button());
        print_position("edit", editor->list_pane()->edit_button());
        const QRect region = player->visible_region();
        const QPoint top_left = player->mapToGlobal(region.topLeft());
        std::printf("picture %d %d %d %d\n", top_left.x(), top_left.y(), region.width(),
                    region.height());
        std::fflush(stdout);
    });
    return app.exec();
}
