#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>

#include "core/project.h"
#include "ui/icon_tint.h"

class QLabel;
class QMenu;
class QMimeData;

namespace casemire::ui {

// What a tree item stands for; kept in the item's user-data role together with its record.
enum class ProjectItemKind { Project, Folder, View, Video };

// The tree of the project pane. Besides Qt's tree it carries videos between views by dragging
// (as their ids under INTERNAL_MIME) and takes video files dropped from the desktop. It never
// changes the model itself: both kinds of drop go out as signals.
class ProjectTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    // File types taken from outside, compared in lower case.
    static inline const std::array<const char *, 10> VIDEO_EXTENSIONS{
        ".ts", ".avi", ".flv", ".m4v", ".mkv", ".mov", ".mp4", ".mts", ".wmv", ".webm"};
    static constexpr const char *INTERNAL_MIME = "application/x-vtcasemire-video-ids";

    // Where videos dropped on an item go: a view's id, or absent for "out of every view".
    struct DropTarget
    {
        std::optional<QString> view_id;
    };

    explicit ProjectTreeWidget(QWidget *parent = nullptr);

    // The target of an internal drop onto `item`; absent where videos cannot go (the root, the
    // cameras and events folders, empty space).
    static std::optional<DropTarget> drop_target_for(const QTreeWidgetItem *item);
    // Local video files among `urls`, in order; other files and remote addresses are left out.
    static QStringList video_files_in(const QMimeData *data);
    static bool is_video_file(const QString &path);

    // The drag data of `items`: the ids of the videos among them, one a line.
    QMimeData *mimeData(const QList<QTreeWidgetItem *> &items) const override;
    QStringList mimeTypes() const override;

signals:
    void files_dropped(const QStringList &paths);
    // `view_id` absent: the videos leave every view.
    void videos_moved(const QStringList &video_ids, const std::optional<QString> &view_id);

protected:
    void startDrag(Qt::DropActions supported_actions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

// The project tree in the top-left of the main window: the case's camera views with their
// videos, the videos in no view, and a count of events. It shows the window's Project object (never
// a copy) and changes it only to rename a view or remove videos; every other request goes to the
// window as a signal, and the window hands the changed case back through set_project or refresh.
class ProjectPane : public QWidget
{
    Q_OBJECT

public:
    // The program and arguments that reveal a file in the system's file manager. The path is an
    // argument of its own, never part of a command line a shell would read.
    struct RevealCommand
    {
        QString program;
        QStringList arguments;
        // Windows only: explorer reads its "/select," argument itself, quotes included, so the
        // argument goes through unescaped (the path cannot hold a double quote there).
        QString native_arguments;
    };
    // Starts a RevealCommand; replaced in tests.
    using Launcher = std::function<bool(const RevealCommand &)>;

    explicit ProjectPane(QWidget *parent = nullptr);

    // Holds the window's project (the same object, never a copy); null when none is open.
    void set_project(std::shared_ptr<Project> project);
    const std::shared_ptr<Project> &project() const { return project_; }
    // Rebuilds the tree from the project, keeping the selected video or view selected.
    void refresh();
    // Shows the analysed or pending form of a video's name without rebuilding, so nothing is
    // reselected and the player does not reload.
    void update_video_status(const VideoFile &video);
    // Shows the case's number of events in the events folder (added or removed as the count
    // becomes positive or zero), without rebuilding.
    void update_event_count();

    // Marks a video whose file is not as the case knows it (missing, changed since it was
    // fingerprinted, failed its verification): a warning sign and icon in place of its status
    // symbol, and `problem` in its tooltip. An empty `problem` clears the mark. The mark is the
    // window's knowledge of the file, never stored in the case.
    void set_file_problem(const std::string &video_id, const QString &problem);
    QString file_problem(const std::string &video_id) const;

    // Selected videos, the members of selected views and, with the videos folder selected, the
    // videos in no view; in selection order, each once.
    std::vector<VideoPtr> get_selected_videos() const;
    // Only the video items selected directly.
    std::vector<VideoPtr> get_selected_videos_only() const;
    // The view when exactly one view item is selected.
    ViewPtr get_selected_view() const;

    // The context menu of `item` (null: empty space); null when it would have no entries.
    std::unique_ptr<QMenu> context_menu_for(QTreeWidgetItem *item);
    // How a file is revealed on `platform`; absent when the file does not exist.
    static std::optional<RevealCommand> reveal_command(const QString &path, IconPlatform platform);
    void set_launcher(Launcher launcher) { launcher_ = std::move(launcher); }
    // The menu entry that reveals a video's file, named after the desktop's own file manager.
    static QString reveal_label(IconPlatform platform);

    // The view's name as typed into its item: symbol, blanks and a count left in brackets are
    // not part of it. Empty when nothing remains.
    static QString view_name_from_item_text(const QString &text);

    ProjectTreeWidget *tree() const { return tree_; }
    QLabel *hint() const { return hint_; }

    // Items and their records.
    static ProjectItemKind item_kind(const QTreeWidgetItem *item);
    static VideoPtr item_video(const QTreeWidgetItem *item);
    static ViewPtr item_view(const QTreeWidgetItem *item);
    // "views", "videos" or "events" for the folders; empty for other items.
    static QString item_folder(const QTreeWidgetItem *item);
    // The first item of a video (by id) or of a view (by id); null when not shown.
    QTreeWidgetItem *find_video_item(const std::string &video_id) const;
    QTreeWidgetItem *find_view_item(const std::string &view_id) const;
    QTreeWidgetItem *find_folder_item(const QString &folder) const;

    static QString video_item_text(const VideoFile &video);
    static QString view_tooltip(const View &view);
    static QString video_tooltip(const VideoFile &video);
    static QString camera_info_text(const View &view, int video_count);

signals:
    void video_selected(casemire::VideoPtr video);
    void videos_selection_changed(const std::vector<casemire::VideoPtr> &videos);
    // An empty list asks the window for its add-video file dialog.
    void videos_added(const QStringList &paths);
    void video_removed(casemire::VideoPtr video);
    void run_analysis_requested(const std::vector<casemire::VideoPtr> &videos);
    void view_selected(casemire::ViewPtr view);
    void view_renamed(casemire::ViewPtr view);
    // Asks for a new view; `members` (empty for an empty view) move into it once it exists.
    void view_created_requested(const std::vector<casemire::VideoPtr> &members);
    // A null view: the videos leave every view.
    void move_videos_to_view_requested(const std::vector<casemire::VideoPtr> &videos,
                                       casemire::ViewPtr view);
    void remove_view_requested(casemire::ViewPtr view, bool remove_videos);

private:
    void _rebuild();
    void _add_view_item(QTreeWidgetItem *parent, const ViewPtr &view);
    void _add_video_items(QTreeWidgetItem *parent, const std::vector<VideoPtr> &videos);
    // The text, icon and tooltip of a video's item, with its file problem when it has one.
    void _show_video(QTreeWidgetItem *item, const VideoFile &video) const;
    void _on_selection_changed();
    void _on_item_changed(QTreeWidgetItem *item, int column);
    void _on_files_dropped(const QStringList &paths);
    void _on_videos_moved(const QStringList &video_ids, const std::optional<QString> &view_id);
    void _show_context_menu(const QPoint &pos);
    void _fill_video_menu(QMenu &menu, const VideoPtr &clicked);
    void _fill_view_menu(QMenu &menu, const ViewPtr &view);
    // The videos a video's menu entries act on: the selected ones when the clicked video is
    // among them, else the clicked one alone.
    std::vector<VideoPtr> _videos_for_menu(const VideoPtr &clicked) const;
    void _show_camera_info(const ViewPtr &view);
    void _show_in_file_manager(const VideoPtr &video);
    void _remove_videos(const std::vector<VideoPtr> &videos);

    std::shared_ptr<Project> project_;
    std::map<std::string, QString> file_problems_;
    ProjectTreeWidget *tree_ = nullptr;
    QLabel *hint_ = nullptr;
    Launcher launcher_;
    // Item texts change during a rebuild; those changes are not renames.
    bool rebuilding_ = false;
};

} // namespace casemire::ui
