#pragma once

// Shared by the window tests of videos, views and areas of interest: clips made at test time
// and copied into a case folder, clicks on tree items and on the picture, and drops sent to the
// tree the way the window system delivers them.

#include <filesystem>
#include <string>

#include <QApplication>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QStatusBar>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include "support/media_fixtures.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"

namespace casemire::test {

inline QString q(const std::filesystem::path &p)
{
    return QString::fromStdString(p.string());
}

inline std::filesystem::path source_resources()
{
    return std::filesystem::path(qEnvironmentVariable("VT_SOURCE_DIR").toStdString()) / "resources";
}

// A small Motion-JPEG clip with the frame number burned in (fast to make and to decode).
inline ClipSpec mjpeg_clip(int width, int height, int frames, int fps)
{
    ClipSpec spec;
    spec.codec = "mjpeg";
    spec.container = "avi";
    spec.width = width;
    spec.height = height;
    spec.frame_count = frames;
    spec.fps_num = fps;
    return spec;
}

// The clip of `spec` copied to `dest` (the shared cache stays untouched when a test deletes it).
inline std::filesystem::path place_clip(const ClipSpec &spec, const std::filesystem::path &dest)
{
    std::string error;
    const auto cached = make_clip(clip_cache_dir(), spec, &error);
    if (cached.empty())
        qFatal("could not make a test clip: %s", error.c_str());
    std::filesystem::create_directories(dest.parent_path());
    std::filesystem::copy_file(cached, dest, std::filesystem::copy_options::overwrite_existing);
    return dest;
}

// The entry labelled `text` anywhere in `menu` or its submenus.
inline QAction *menu_entry(QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions()) {
        if (a->text() == text)
            return a;
        if (a->menu())
            if (QAction *inner = menu_entry(a->menu(), text))
                return inner;
    }
    return nullptr;
}

inline QString status_of(const ui::MainWindow &window)
{
    return window.statusBar()->currentMessage();
}

inline void click_item(ui::ProjectPane *pane, QTreeWidgetItem *item,
                       Qt::KeyboardModifiers modifiers = {})
{
    QVERIFY(item);
    pane->tree()->scrollToItem(item);
    QTest::mouseClick(pane->tree()->viewport(), Qt::LeftButton, modifiers,
                      pane->tree()->visualItemRect(item).center());
}

// The display position of a point given as a fraction of the picture's width and height.
inline QPoint on_picture(const ui::VideoPlayerWidget *player, double x, double y)
{
    const QRect region = player->visible_region();
    return {region.x() + static_cast<int>(x * region.width()),
            region.y() + static_cast<int>(y * region.height())};
}

// Sends enter, move and drop of `data` at `pos` to the tree; true when the drop was taken.
inline bool drop_on_tree(ui::ProjectTreeWidget *tree, const QMimeData *data, const QPoint &pos)
{
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &enter);
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(pos, actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &move);
    if (!move.isAccepted())
        return false;
    QDropEvent drop(QPointF(pos), actions, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &drop);
    return drop.isAccepted();
}

// Drops files from "the desktop" onto the tree.
inline bool drop_files(ui::ProjectTreeWidget *tree, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    return drop_on_tree(tree, &data, {20, 20});
}

// Drags the items of `videos` onto `target`, as a user drags them inside the tree.
inline bool drag_videos(ui::ProjectPane *pane, const std::vector<VideoPtr> &videos,
                        QTreeWidgetItem *target)
{
    QList<QTreeWidgetItem *> items;
    for (const VideoPtr &v : videos)
        items << pane->find_video_item(v->id);
    const std::unique_ptr<QMimeData> data(pane->tree()->mimeData(items));
    pane->tree()->scrollToItem(target);
    return drop_on_tree(pane->tree(), data.get(), pane->tree()->visualItemRect(target).center());
}

} // namespace casemire::test
