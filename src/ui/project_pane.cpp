/*
 * Shows the open project as a tree of views, unassigned videos and an event count, and turns what
 * the user does there into signals. Each item stores its kind and its record in two data roles,
 * and selection, drops, menus and lookups read those instead of the shown text. A drop travels
 * from the tree widget as ids, is resolved to records by the pane, and leaves as a request to move
 * or add; the pane itself changes the project just for renames and removals. The rows are thrown
 * away and built again from the project, so item pointers do not outlive a rebuild. While rows are
 * being written `rebuilding_` is set, which keeps the pane's own handlers from taking those writes
 * for user actions.
 */
#include "ui/project_pane.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/file_paths.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    // Fetched on the first call rather than at program start, then reused.
    static auto l = logging::get_logger("ui.project_pane");
    return l;
}

// Both roles live in column 0. The kind decides how the record is read: a video pointer, a view
// pointer, a folder name, or nothing for the project row.
constexpr int KIND_ROLE = Qt::UserRole;
constexpr int RECORD_ROLE = Qt::UserRole + 1;

// The prefixes end in the space that separates them from the name; view_name_from_item_text()
// strips VIEW_SYMBOL together with that space.
const QString PROJECT_SYMBOL = QStringLiteral("\U0001F4C1 ");
const QString CAMERAS_SYMBOL = QStringLiteral("\U0001F4F7 ");
const QString VIEW_SYMBOL = QStringLiteral("\U0001F4F9 ");
const QString VIDEOS_SYMBOL = QStringLiteral("\U0001F3AC ");
const QString EVENTS_SYMBOL = QStringLiteral("\u26A1 ");
const QString ANALYZED_SYMBOL = QStringLiteral("\u2705 ");
const QString PENDING_SYMBOL = QStringLiteral("\u23F3 ");
const QString WARNING_SYMBOL = QStringLiteral("\u26A0 ");

// Folders are recognised by these fixed words, so the visible titles can be translated and carry
// counts without breaking any lookup.
const QString FOLDER_VIEWS = QStringLiteral("views");
const QString FOLDER_VIDEOS = QStringLiteral("videos");
const QString FOLDER_EVENTS = QStringLiteral("events");

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// " (n)" after a name. Built by concatenation: a name holding "%1" must stay as typed.
QString count_suffix(std::size_t count)
{
    return QStringLiteral(" (") + QString::number(count) + QLatin1Char(')');
}

// A camera-source entry as text: texts as they are, nothing for null, anything else as JSON.
QString json_text(const Json &source, const char *key)
{
    const auto it = source.find(key);
    if (it == source.end() || it->is_null())
        return {};
    if (it->is_string())
        return q(it->get<std::string>());
    // Callers leave a line out when the result is empty, so a missing key, null and an empty text
    // all look the same to the user.
    return q(it->dump());
}

// With a null parent the item belongs to no tree yet and the caller has to add it. With a parent
// already in the tree, the setData() calls fire itemChanged, so `rebuilding_` should be set around
// the call.
QTreeWidgetItem *make_item(QTreeWidgetItem *parent, const QString &text, ProjectItemKind kind,
                           const QVariant &record)
{
    auto *item = new QTreeWidgetItem(parent, QStringList{text});
    item->setData(0, KIND_ROLE, static_cast<int>(kind));
    item->setData(0, RECORD_ROLE, record);
    return item;
}

// Qt makes new items selectable, draggable and droppable by default, so the tree's rules come
// about largely by taking flags away.
void remove_flags(QTreeWidgetItem *item, Qt::ItemFlags flags)
{
    item->setFlags(item->flags() & ~flags);
}

void append_unique(std::vector<VideoPtr> &list, std::unordered_set<std::string> &seen,
                   const VideoPtr &video)
{
    // insert() reports true just for the first sighting of an id, so the list keeps the order of
    // first appearance. A video selected both by its own row and through its view ends up in it
    // once.
    if (video && seen.insert(video->id).second)
        list.push_back(video);
}

// The first item of the tree, depth first in display order, that `matches`.
template<typename Predicate>
QTreeWidgetItem *find_item(QTreeWidget *tree, Predicate &&matches)
{
    // Children are pushed last to first so that the first one comes off the stack next: for A and
    // B the pushes are B, A and the next pop is A.
    std::vector<QTreeWidgetItem *> stack;
    for (int i = tree->topLevelItemCount() - 1; i >= 0; --i)
        stack.push_back(tree->topLevelItem(i));
    while (!stack.empty()) {
        QTreeWidgetItem *item = stack.back();
        stack.pop_back();
        if (matches(item))
            return item;
        for (int i = item->childCount() - 1; i >= 0; --i)
            stack.push_back(item->child(i));
    }
    return nullptr;
}

// Starts the file manager without waiting for it: a launcher that does not come back (some
// desktops keep xdg-open running with the window it opened) must not freeze the case.
bool start_detached(const ProjectPane::RevealCommand &command)
{
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
#ifdef Q_OS_WIN
    // Native arguments exist on Windows alone and reach the program without Qt's quoting, which
    // the quotes inside the explorer argument depend on.
    process.setNativeArguments(command.native_arguments);
#endif
    // True means that the program was started, not that it managed to show anything.
    return process.startDetached();
}

// Renaming a view in place: the editor holds the view's name alone (not the symbol and the count
// the item shows), and is as wide as the row's room and tall enough for its text.
class ViewNameDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *line = qobject_cast<QLineEdit *>(editor);
        if (!line) {
            // Anything but a line edit is filled the standard way.
            QStyledItemDelegate::setEditorData(editor, index);
            return;
        }
        // The cast relies on the delegate being created with the tree as its parent, as the
        // ProjectPane constructor does.
        const auto *tree = qobject_cast<const QTreeWidget *>(parent());
        const QTreeWidgetItem *item = tree ? tree->itemFromIndex(index) : nullptr;
        const ViewPtr view = item ? ProjectPane::item_view(item) : nullptr;
        // The committed text is therefore a bare name without symbol or count; the rebuild queued
        // by _on_item_changed() puts both back.
        line->setText(view ? q(view->name) : index.data(Qt::EditRole).toString());
        line->selectAll();
    }

    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override
    {
        QStyledItemDelegate::updateEditorGeometry(editor, option, index);
        QRect area = editor->geometry();
        // The editor is widened, not narrowed: with a right edge at 120 and a viewport 300 wide it
        // ends at 298, while an edge already further right stays. The height likewise takes the
        // larger of row and size hint, so 18 against 24 gives 24.
        if (const auto *view = qobject_cast<const QAbstractItemView *>(parent()))
            area.setRight(std::max(area.right(), view->viewport()->width() - 2));
        area.setHeight(std::max(area.height(), editor->sizeHint().height()));
        editor->setGeometry(area);
    }
};

} // namespace

// ---- ProjectTreeWidget ------------------------------------------------------------------------

ProjectTreeWidget::ProjectTreeWidget(QWidget *parent)
    : QTreeWidget(parent)
{
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    // DragDrop rather than InternalMove, because files dragged in from other programs have to be
    // accepted as well as the tree's own rows.
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
}

bool ProjectTreeWidget::is_video_file(const QString &path)
{
    // Lowering the path makes "CLIP.AVI" match ".avi". The extensions are compared as they are
    // written, so an entry in VIDEO_EXTENSIONS needs to be lower case to match at all.
    const QString lower = path.toLower();
    return std::any_of(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(),
                       [&](const char *ext) { return lower.endsWith(QLatin1String(ext)); });
}

QStringList ProjectTreeWidget::video_files_in(const QMimeData *data)
{
    QStringList files;
    // Null data and data without URLs both give an empty list, which the callers take as "nothing
    // to drop".
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl &url : data->urls()) {
        // Byte for byte: a name that is not UTF-8 travels in its escape form (ui/file_paths.h).
        const std::string local = local_file_bytes(url);
        if (local.empty())
            continue;
        const QString path = path_text(local);
        // The name alone decides; the file is not opened or checked for existence here.
        if (is_video_file(QFileInfo(path).fileName()))
            files << path;
    }
    return files;
}

// The result has two levels of "nothing". An empty optional means the drop is refused; a
// DropTarget whose view id is empty means the drop is welcome and takes the videos out of their
// views. Callers must test the outer optional first.
std::optional<ProjectTreeWidget::DropTarget>
ProjectTreeWidget::drop_target_for(const QTreeWidgetItem *item)
{
    if (!item)
        return std::nullopt;
    switch (ProjectPane::item_kind(item)) {
    case ProjectItemKind::View:
        if (const ViewPtr view = ProjectPane::item_view(item))
            return DropTarget{q(view->id)};
        return std::nullopt;
    case ProjectItemKind::Folder:
        // Of the folders just Videos takes a drop; Cameras and Events refuse it.
        if (ProjectPane::item_folder(item) == FOLDER_VIDEOS)
            return DropTarget{std::nullopt};
        return std::nullopt;
    case ProjectItemKind::Video:
        // A video stands for the group it sits in.
        return drop_target_for(item->parent());
    case ProjectItemKind::Project:
        return std::nullopt;
    }
    // Reached only when the stored number is none of the listed kinds, since item_kind() casts it
    // unchecked.
    return std::nullopt;
}

QStringList ProjectTreeWidget::mimeTypes() const
{
    // Qt's item model offers these as the formats a drop may carry: the private one for rows of
    // this tree, the URI list for files from a file manager.
    return {QString::fromLatin1(INTERNAL_MIME), QStringLiteral("text/uri-list")};
}

QMimeData *ProjectTreeWidget::mimeData(const QList<QTreeWidgetItem *> &items) const
{
    QStringList ids;
    // Items that are not videos add no id. Two videos "a" and "b" travel as "a\nb", the same form
    // that dropEvent() splits again, so separator and format must change together.
    for (const QTreeWidgetItem *item : items)
        if (const VideoPtr video = ProjectPane::item_video(item))
            ids << q(video->id);
    const QString text = ids.join(QLatin1Char('\n'));
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(INTERNAL_MIME), text.toUtf8());
    data->setText(text);
    return data;
}

void ProjectTreeWidget::startDrag(Qt::DropActions supported_actions)
{
    QList<QTreeWidgetItem *> items;
    // A view selected along with some videos stays behind, because _add_view_item() takes its drag
    // flag away.
    for (QTreeWidgetItem *item : selectedItems())
        if (item->flags() & Qt::ItemIsDragEnabled)
            items << item;
    if (items.isEmpty())
        return;
    auto *drag = new QDrag(this);
    // The drag takes over the mime data. The exec() below returns after the drop has been handled,
    // so dropEvent() runs inside it when the rows land on this same tree.
    drag->setMimeData(mimeData(items));
    // Qt's own start of a drag removes the moved rows once the drop reports a move; here the
    // drop only asks the window to move the videos, and the window rebuilds the tree itself.
    drag->exec(supported_actions, defaultDropAction());
}

void ProjectTreeWidget::dragEnterEvent(QDragEnterEvent *event)
{
    const QMimeData *data = event->mimeData();
    // The tree's own format is let in unseen, as the row under the mouse decides later; foreign
    // data has to bring at least one video file. The base handler is not called, so the dragging
    // state it would set is set here, and dropEvent() takes it back.
    if (data->hasFormat(QString::fromLatin1(INTERNAL_MIME)) || !video_files_in(data).isEmpty()) {
        setState(DraggingState);
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ProjectTreeWidget::dragMoveEvent(QDragMoveEvent *event)
{
    // The base class scrolls near the edges and places the drop indicator; whether the drop is
    // welcome is decided here.
    QTreeWidget::dragMoveEvent(event);
    const QMimeData *data = event->mimeData();
    if (data->hasFormat(QString::fromLatin1(INTERNAL_MIME))) {
        // Asked again on each move, so the cursor shows row by row where a drop would work. Over
        // empty space itemAt() gives null, which has no target.
        if (drop_target_for(itemAt(event->position().toPoint()))) {
            // Set explicitly, because a held modifier key may have proposed a copy, and videos are
            // moved between views, not duplicated.
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
    } else if (data->hasUrls()) {
        // Files are welcome anywhere over the tree, since where they land has no influence on what
        // dropEvent() reports.
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ProjectTreeWidget::dropEvent(QDropEvent *event)
{
    // The base class's dropEvent() is not called, as it would move the rows itself. Its tidying up
    // is done by hand: without these three steps scrolling could go on, the dragging state would
    // stay, and the drop indicator would remain painted.
    stopAutoScroll();
    setState(NoState);
    viewport()->update();

    const QMimeData *data = event->mimeData();
    if (data->hasFormat(QString::fromLatin1(INTERNAL_MIME))) {
        const auto target = drop_target_for(itemAt(event->position().toPoint()));
        if (!target) {
            event->ignore();
            return;
        }
        // Bytes that are not UTF-8 are dropped rather than turned into look-alike ids.
        QString text = QString::fromUtf8(data->data(QString::fromLatin1(INTERNAL_MIME)));
        text.remove(QChar::ReplacementCharacter);
        QStringList ids;
        // Blank parts are skipped and the rest trimmed, so "a\n b \n" yields "a" and "b".
        for (const QString &part : text.split(QLatin1Char('\n'))) {
            const QString id = part.trimmed();
            if (!id.isEmpty())
                ids << id;
        }
        if (!ids.isEmpty()) {
            const QString where = target->view_id ? QStringLiteral("view %1").arg(*target->view_id)
                                                  : QStringLiteral("Unassigned");
            logger()->info("Internal drop: {} video(s) -> {}", ids.size(), where.toStdString());
            event->setDropAction(Qt::MoveAction);
            event->accept();
            emit videos_moved(ids, target->view_id);
            return;
        }
        // A drop that brings no ids is still taken, but nothing is emitted for it.
        event->setDropAction(Qt::MoveAction);
        event->accept();
        return;
    }

    // Paths are all that is passed on for files. The row they were dropped on is not looked at,
    // even when it is a view.
    const QStringList files = video_files_in(data);
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    logger()->info("Dropped {} video file(s)", files.size());
    event->acceptProposedAction();
    emit files_dropped(files);
}

// ---- ProjectPane ------------------------------------------------------------------------------

ProjectPane::ProjectPane(QWidget *parent)
    : QWidget(parent)
    , launcher_(start_detached)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);

    auto *heading = new QLabel(tr("Project Files"), this);
    heading->setStyleSheet(QStringLiteral("font-weight: bold; padding: 4px;"));
    layout->addWidget(heading);

    tree_ = new ProjectTreeWidget(this);
    tree_->setHeaderHidden(true);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // F2 edits a view's name; a double-click stays free for opening and folding.
    tree_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    // The tree is the delegate's parent for two reasons: it deletes the delegate, and the delegate
    // finds its items and viewport through parent().
    tree_->setItemDelegate(new ViewNameDelegate(tree_));
    layout->addWidget(tree_, 1);

    hint_ = new QLabel(tr("Open or create a project,\nthen drag videos here"), this);
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setStyleSheet(QStringLiteral("color: #888; font-style: italic; padding: 20px;"));
    // Whichever of tree and hint is shown takes the height, so the heading stays on top.
    layout->addWidget(hint_, 1);

    // No project is set yet, so the hint is shown first; set_project() swaps the two.
    tree_->setVisible(false);
    hint_->setVisible(true);

    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &ProjectPane::_on_selection_changed);
    // itemChanged fires for the pane's own changes of text, icon, tooltip and flags too, not just
    // for the user's edits. That is why code writing to items already in the tree sets
    // `rebuilding_` first.
    connect(tree_, &QTreeWidget::itemChanged, this, &ProjectPane::_on_item_changed);
    connect(tree_, &QWidget::customContextMenuRequested, this, &ProjectPane::_show_context_menu);
    connect(tree_, &ProjectTreeWidget::files_dropped, this, &ProjectPane::_on_files_dropped);
    connect(tree_, &ProjectTreeWidget::videos_moved, this, &ProjectPane::_on_videos_moved);
}

// ---- Items ------------------------------------------------------------------------------------

ProjectItemKind ProjectPane::item_kind(const QTreeWidgetItem *item)
{
    // The item must not be null here; item_video(), item_view() and item_folder() test that before
    // they ask.
    return static_cast<ProjectItemKind>(item->data(0, KIND_ROLE).toInt());
}

VideoPtr ProjectPane::item_video(const QTreeWidgetItem *item)
{
    // Null for a null item and for any other kind, so callers can pass what itemAt() returned and
    // try the accessors one after another.
    if (!item || item_kind(item) != ProjectItemKind::Video)
        return nullptr;
    return item->data(0, RECORD_ROLE).value<VideoPtr>();
}

ViewPtr ProjectPane::item_view(const QTreeWidgetItem *item)
{
    if (!item || item_kind(item) != ProjectItemKind::View)
        return nullptr;
    return item->data(0, RECORD_ROLE).value<ViewPtr>();
}

QString ProjectPane::item_folder(const QTreeWidgetItem *item)
{
    // Items that are not folders give an empty string, which equals none of the FOLDER_ names, so
    // callers may compare without checking the kind.
    if (!item || item_kind(item) != ProjectItemKind::Folder)
        return {};
    return item->data(0, RECORD_ROLE).toString();
}

// Walks the tree on each call. The pointer is good until the next rebuild, which deletes every
// item, so keep the id and look the item up again rather than storing the result.
QTreeWidgetItem *ProjectPane::find_video_item(const std::string &video_id) const
{
    return find_item(tree_, [&](const QTreeWidgetItem *item) {
        const VideoPtr video = item_video(item);
        return video && video->id == video_id;
    });
}

QTreeWidgetItem *ProjectPane::find_view_item(const std::string &view_id) const
{
    return find_item(tree_, [&](const QTreeWidgetItem *item) {
        const ViewPtr view = item_view(item);
        return view && view->id == view_id;
    });
}

QTreeWidgetItem *ProjectPane::find_folder_item(const QString &folder) const
{
    return find_item(tree_,
                     [&](const QTreeWidgetItem *item) { return item_folder(item) == folder; });
}

QString ProjectPane::video_item_text(const VideoFile &video)
{
    // Knows nothing of file problems; _show_video() replaces this text when there is one.
    return (video.analyzed ? ANALYZED_SYMBOL : PENDING_SYMBOL) + q(video.name);
}

QString ProjectPane::view_tooltip(const View &view)
{
    QStringList lines{QStringLiteral("View: %1").arg(q(view.name))};
    const QString nvr_type = json_text(view.camera_source, "nvr_type");
    if (!nvr_type.isEmpty())
        lines << QStringLiteral("NVR: %1").arg(nvr_type);
    // Keys without a value are left out, so the tooltip holds just what the camera source knows.
    // The two-argument arg() fills both places in one pass, so a "%2" inside a value stays as it
    // is.
    for (const char *key : {"model", "vendor", "mac", "physical_id", "url"}) {
        const QString value = json_text(view.camera_source, key);
        if (!value.isEmpty())
            lines << QStringLiteral("%1: %2").arg(QLatin1String(key), value);
    }
    return lines.join(QLatin1Char('\n'));
}

QString ProjectPane::video_tooltip(const VideoFile &video)
{
    QStringList lines{QStringLiteral("Path: %1").arg(q(video.path)),
                      video.analyzed ? QStringLiteral("Status: Analyzed")
                                     : QStringLiteral("Status: Pending analysis")};
    // Lines for an unknown duration or width are left out. A duration of 12.34 reads "Duration:
    // 12.3s".
    if (video.duration > 0)
        lines << QStringLiteral("Duration: %1s").arg(video.duration, 0, 'f', 1);
    if (video.resolution[0] > 0)
        lines << QStringLiteral("Resolution: %1x%2")
                     .arg(video.resolution[0])
                     .arg(video.resolution[1]);
    return lines.join(QLatin1Char('\n'));
}

QString ProjectPane::camera_info_text(const View &view, int video_count)
{
    QStringList lines{QStringLiteral("View: %1").arg(q(view.name))};
    const QString nvr_type = json_text(view.camera_source, "nvr_type");
    if (!nvr_type.isEmpty())
        lines << QStringLiteral("NVR Type: %1").arg(nvr_type);
    // A longer list than in the tooltip: it adds the camera's own name, its id and its server id.
    for (const char *key :
         {"name", "id", "model", "vendor", "mac", "physical_id", "server_id", "url"}) {
        const QString value = json_text(view.camera_source, key);
        if (!value.isEmpty())
            lines << QStringLiteral("%1: %2").arg(QLatin1String(key), value);
    }
    // The empty string makes a blank line between the camera's details and the count. The count
    // comes from the caller because this static function has no project to ask.
    lines << QString() << QStringLiteral("Videos in view: %1").arg(video_count);
    return lines.join(QLatin1Char('\n'));
}

// ---- Project and tree -------------------------------------------------------------------------

void ProjectPane::set_project(std::shared_ptr<Project> project)
{
    // The problems are keyed by video id and belong to one project. Setting the same project again
    // keeps them; the comparison has to come before the move below, which empties the parameter.
    if (project != project_)
        file_problems_.clear();
    project_ = std::move(project);
    tree_->setVisible(project_ != nullptr);
    hint_->setVisible(project_ == nullptr);
    _rebuild();
}

void ProjectPane::refresh()
{
    _rebuild();
}

void ProjectPane::_add_video_items(QTreeWidgetItem *parent, const std::vector<VideoPtr> &videos)
{
    // In the case's own order: a video finishing its analysis keeps its row, so the item under
    // the mouse is still the one the user was about to click.
    for (const VideoPtr &video : videos) {
        // Created without text and filled by _show_video(), so a new row and one updated later
        // look alike. The list must hold no null videos.
        QTreeWidgetItem *item =
            make_item(parent, QString(), ProjectItemKind::Video, QVariant::fromValue(video));
        _show_video(item, *video);
    }
}

void ProjectPane::_show_video(QTreeWidgetItem *item, const VideoFile &video) const
{
    // A recorded problem outranks the analysis state. Callers set `rebuilding_` around this, since
    // each setter fires itemChanged.
    const auto problem = file_problems_.find(video.id);
    if (problem == file_problems_.end()) {
        item->setText(0, video_item_text(video));
        // Takes away the warning icon a row may still carry from a problem that has since been
        // cleared.
        item->setIcon(0, QIcon());
        item->setToolTip(0, video_tooltip(video));
        return;
    }
    // No green tick for footage that is not what was analysed and fingerprinted.
    item->setText(0, WARNING_SYMBOL + q(video.name));
    item->setIcon(0, style()->standardIcon(QStyle::SP_MessageBoxWarning));
    item->setToolTip(0, tr("File: %1").arg(problem->second) + QLatin1Char('\n') +
                            video_tooltip(video));
}

void ProjectPane::set_file_problem(const std::string &video_id, const QString &problem)
{
    // An empty text clears the problem. The map is updated before the row is looked for, so a
    // problem reported for a video without a row is still shown once a rebuild creates one.
    if (problem.isEmpty())
        file_problems_.erase(video_id);
    else
        file_problems_[video_id] = problem;
    const VideoPtr video = project_ ? project_->get_video(video_id) : nullptr;
    QTreeWidgetItem *item = find_video_item(video_id);
    if (!video || !item)
        return;
    rebuilding_ = true;
    _show_video(item, *video);
    rebuilding_ = false;
}

QString ProjectPane::file_problem(const std::string &video_id) const
{
    const auto it = file_problems_.find(video_id);
    return it == file_problems_.end() ? QString() : it->second;
}

void ProjectPane::_add_view_item(QTreeWidgetItem *parent, const ViewPtr &view)
{
    // Needs a project; _rebuild() calls this after its own check. The same list gives the count in
    // the title and the rows below it, so the two agree.
    const std::vector<VideoPtr> members = project_->get_videos_in_view(view->id);
    QTreeWidgetItem *item =
        make_item(parent, VIEW_SYMBOL + q(view->name) + count_suffix(members.size()),
                  ProjectItemKind::View, QVariant::fromValue(view));
    remove_flags(item, Qt::ItemIsDragEnabled);
    // The editable flag is what lets F2 and the "Rename View" entry open the editor on this row.
    item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsDropEnabled);
    item->setToolTip(0, view_tooltip(*view));
    _add_video_items(item, members);
    // The items are new after each rebuild, so a view the user had folded opens again.
    item->setExpanded(true);
}

void ProjectPane::_rebuild()
{
    // Remembered by id, because clear() deletes the items. Of several selected rows just the first
    // is remembered, so a rebuild narrows a multiple selection to one row.
    std::optional<std::string> selected_video_id;
    std::optional<std::string> selected_view_id;
    // After clear() the pointers in this list dangle; from then on it may be asked only whether it
    // was empty.
    const QList<QTreeWidgetItem *> selected = tree_->selectedItems();
    if (!selected.isEmpty()) {
        if (const VideoPtr video = item_video(selected.first()))
            selected_video_id = video->id;
        else if (const ViewPtr view = item_view(selected.first()))
            selected_view_id = view->id;
    }

    rebuilding_ = true;
    tree_->clear();
    if (!project_) {
        rebuilding_ = false;
        return;
    }
    logger()->info("Refreshing tree: {} videos, {} views", project_->videos.size(),
                   project_->views.size());

    // The root has no parent item, so it enters the tree through addTopLevelItem() below, before
    // its children are made.
    QTreeWidgetItem *root = make_item(nullptr, PROJECT_SYMBOL + q(project_->name),
                                      ProjectItemKind::Project, QVariant());
    tree_->addTopLevelItem(root);
    remove_flags(root, Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    root->setFlags(root->flags() | Qt::ItemIsDropEnabled);

    QTreeWidgetItem *cameras =
        make_item(root, CAMERAS_SYMBOL + tr("Cameras") + count_suffix(project_->views.size()),
                  ProjectItemKind::Folder, FOLDER_VIEWS);
    // Cameras cannot be selected or dragged, but it still has its own context menu, which goes by
    // the row under the mouse.
    remove_flags(cameras, Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    for (const ViewPtr &view : project_->views)
        _add_view_item(cameras, view);

    const std::vector<VideoPtr> unassigned = project_->get_unassigned_videos();
    QTreeWidgetItem *videos =
        make_item(root, VIDEOS_SYMBOL + tr("Videos") + count_suffix(unassigned.size()),
                  ProjectItemKind::Folder, FOLDER_VIDEOS);
    remove_flags(videos, Qt::ItemIsDragEnabled);
    // Unlike Cameras this folder can be selected: get_selected_videos() takes it to mean all
    // unassigned videos.
    videos->setFlags(videos->flags() | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled);
    _add_video_items(videos, unassigned);

    // update_event_count() raises the guard itself and leaves it down when it returns, so it has
    // to be raised again for the steps after it.
    rebuilding_ = false;
    update_event_count();
    rebuilding_ = true;

    root->setExpanded(true);
    cameras->setExpanded(true);
    videos->setExpanded(true);
    rebuilding_ = false;

    // The guard is down from here on purpose: restoring the current item has to run
    // _on_selection_changed(), so that the window hears of the selection again.
    QTreeWidgetItem *reselect = nullptr;
    if (selected_video_id)
        reselect = find_video_item(*selected_video_id);
    else if (selected_view_id)
        reselect = find_view_item(*selected_view_id);
    // A selected folder has no id to look up, so it also takes the second branch and ends up
    // deselected.
    if (reselect)
        tree_->setCurrentItem(reselect);
    else if (!selected.isEmpty())
        // What was selected has gone from the case; the window must not keep working on it.
        _on_selection_changed();
}

void ProjectPane::update_video_status(const VideoFile &video)
{
    // Rewrites one row in place instead of rebuilding, which leaves selection and folding alone.
    // Without a row for the video nothing happens.
    QTreeWidgetItem *item = find_video_item(video.id);
    if (!item)
        return;
    rebuilding_ = true;
    _show_video(item, video);
    rebuilding_ = false;
    logger()->debug("Updated video status: {} -> analyzed={}", video.name, video.analyzed);
}

void ProjectPane::update_event_count()
{
    QTreeWidgetItem *root = tree_->topLevelItemCount() > 0 ? tree_->topLevelItem(0) : nullptr;
    if (!project_ || !root)
        return;
    // Only events of videos still in the case count.
    std::unordered_set<std::string_view> present;
    // The views point into the ids held by the project's videos, so the set must not outlive this
    // call or a change to that list.
    for (const VideoPtr &video : project_->videos)
        present.insert(video->id);
    std::size_t event_count = 0;
    // count() is 0 or 1 here. With five events, two of them on a video that was removed, the
    // folder reads "Events (3)".
    for (const EventPtr &event : project_->events)
        event_count += present.count(event->video_id);
    QTreeWidgetItem *folder = find_folder_item(FOLDER_EVENTS);
    rebuilding_ = true;
    if (event_count == 0) {
        // Deleting an item also takes it out of the tree, and deleting null does nothing, so this
        // covers the case where no Events folder existed.
        delete folder;
    } else if (folder) {
        folder->setText(0, EVENTS_SYMBOL + tr("Events") + count_suffix(event_count));
    } else {
        // Added as the last child of the root; the folder exists only while there is something to
        // count.
        make_item(root, EVENTS_SYMBOL + tr("Events") + count_suffix(event_count),
                  ProjectItemKind::Folder, FOLDER_EVENTS);
    }
    rebuilding_ = false;
}

// ---- Selection --------------------------------------------------------------------------------

std::vector<VideoPtr> ProjectPane::get_selected_videos() const
{
    std::vector<VideoPtr> videos;
    std::unordered_set<std::string> seen;
    if (!project_)
        return videos;
    // Expands what is selected: a view stands for its members and the Videos folder for the
    // unassigned videos. Overlaps are counted once, in the order they are met.
    for (const QTreeWidgetItem *item : tree_->selectedItems()) {
        if (const VideoPtr video = item_video(item)) {
            append_unique(videos, seen, video);
        } else if (const ViewPtr view = item_view(item)) {
            for (const VideoPtr &member : project_->get_videos_in_view(view->id))
                append_unique(videos, seen, member);
        } else if (item_folder(item) == FOLDER_VIDEOS) {
            for (const VideoPtr &free : project_->get_unassigned_videos())
                append_unique(videos, seen, free);
        }
    }
    return videos;
}

std::vector<VideoPtr> ProjectPane::get_selected_videos_only() const
{
    // Counts just the rows of videos; a selected view or folder adds nothing. The context menu
    // uses it to find which videos an entry applies to.
    std::vector<VideoPtr> videos;
    for (const QTreeWidgetItem *item : tree_->selectedItems())
        if (const VideoPtr video = item_video(item))
            videos.push_back(video);
    return videos;
}

ViewPtr ProjectPane::get_selected_view() const
{
    ViewPtr found;
    int views = 0;
    for (const QTreeWidgetItem *item : tree_->selectedItems()) {
        if (const ViewPtr view = item_view(item)) {
            found = view;
            ++views;
        }
    }
    // Two or more selected views give null rather than an arbitrary one. Videos selected beside a
    // single view do not matter here, unlike for the view_selected signal.
    return views == 1 ? found : nullptr;
}

void ProjectPane::_on_selection_changed()
{
    // Emptying the tree for a rebuild is no choice of the user's: reporting it would make the
    // window drop its selection (and a drawing under way) only to have it given back.
    if (rebuilding_)
        return;
    std::vector<VideoPtr> videos;
    std::vector<ViewPtr> views;
    std::unordered_set<std::string> seen;
    int video_items = 0;
    for (const QTreeWidgetItem *item : tree_->selectedItems()) {
        if (const VideoPtr video = item_video(item)) {
            append_unique(videos, seen, video);
            ++video_items;
        } else if (const ViewPtr view = item_view(item)) {
            views.push_back(view);
        }
    }
    // Has to be picked before the members of views are appended, so that the front is a video the
    // user selected directly. With the view "Gate" (a, b) and the video c selected, the list
    // becomes c, a, b and the primary is c.
    const VideoPtr primary = video_items > 0 ? videos.front() : nullptr;
    if (project_)
        for (const ViewPtr &view : views)
            for (const VideoPtr &member : project_->get_videos_in_view(view->id))
                append_unique(videos, seen, member);

    // All three signals go out on each change, in this order, with null for what is not chosen, so
    // a listener can let go of its old video or view. A view is reported only when it is selected
    // alone, without video rows.
    emit videos_selection_changed(videos);
    emit view_selected(views.size() == 1 && video_items == 0 ? views.front() : nullptr);
    emit video_selected(primary);
}

// ---- Renaming ---------------------------------------------------------------------------------

QString ProjectPane::view_name_from_item_text(const QString &text)
{
    // Undoes the title that _add_view_item() composes, but also accepts a bare name, which is what
    // the delegate's editor commits.
    QString name = text.trimmed();
    if (name.startsWith(VIEW_SYMBOL))
        name = name.mid(VIEW_SYMBOL.size()).trimmed();
    if (name.endsWith(QLatin1Char(')'))) {
        const qsizetype open = name.lastIndexOf(QLatin1Char('('));
        if (open >= 0) {
            const QString before = name.left(open).trimmed();
            // For "Gate (2)", 8 characters with the bracket at 5, this takes 8 - 5 - 2 = 1
            // character from position 6: "2". Just the last pair of brackets is looked at, so
            // "Gate (1) (2)" becomes "Gate (1)".
            const QString inside = name.mid(open + 1, name.size() - open - 2);
            const bool count =
                !inside.isEmpty() &&
                std::all_of(inside.begin(), inside.end(), [](QChar c) { return c.isDigit(); });
            // "Gate (2)" left as shown means "Gate"; "Gate (north)" is a name of its own.
            if (!before.isEmpty() && count)
                name = before;
        }
    }
    return name;
}

void ProjectPane::_on_item_changed(QTreeWidgetItem *item, int column)
{
    // Lets through just what the user typed; the pane's own writes to items run with the guard
    // raised.
    if (rebuilding_ || column != 0 || !project_)
        return;
    const ViewPtr view = item_view(item);
    if (!view)
        return;
    const QString name = view_name_from_item_text(item->text(0));
    // The item is still inside Qt's own edit; it is rebuilt once that has returned.
    const auto rebuild_later = [this] {
        QMetaObject::invokeMethod(this, &ProjectPane::_rebuild, Qt::QueuedConnection);
    };
    // An empty or unchanged name saves nothing, yet the row still needs the rebuild, because the
    // edit has replaced its symbol and count with the bare name.
    if (name.isEmpty() || name.toStdString() == view->name) {
        rebuild_later();
        return;
    }
    // The record is changed and the project marked before the signal, so listeners already see the
    // new name.
    view->name = name.toStdString();
    project_->is_modified = true;
    logger()->info("Renamed view {} to '{}'", view->id, view->name);
    emit view_renamed(view);
    rebuild_later();
}

// ---- Drops ------------------------------------------------------------------------------------

void ProjectPane::_on_files_dropped(const QStringList &paths)
{
    if (project_)
        emit videos_added(paths);
}

void ProjectPane::_on_videos_moved(const QStringList &video_ids,
                                   const std::optional<QString> &view_id)
{
    if (!project_ || video_ids.isEmpty())
        return;
    std::unordered_set<std::string> wanted;
    for (const QString &id : video_ids)
        wanted.insert(id.toStdString());
    std::vector<VideoPtr> videos;
    // Goes through the project rather than the ids, so the videos come in project order and ids
    // that no longer exist drop out.
    for (const VideoPtr &video : project_->videos)
        if (wanted.count(video->id))
            videos.push_back(video);
    if (videos.empty())
        return;

    ViewPtr view;
    // No id means "out of any view" and leaves `view` null. An id whose view has gone must stop
    // here, or the null would be taken for that same request.
    if (view_id) {
        view = project_->get_view(view_id->toStdString());
        if (!view) {
            logger()->warn("Drop target view {} no longer exists", view_id->toStdString());
            return;
        }
    }
    // Skipped only if every video is already there. When two of three are, all three are still
    // sent on.
    const bool already_there = std::all_of(videos.begin(), videos.end(), [&](const VideoPtr &v) {
        const ViewPtr current = project_->get_view_for_video(v->id);
        return view ? (current && current->id == view->id) : current == nullptr;
    });
    if (already_there) {
        logger()->debug("Drop is a no-op; all videos already in target");
        return;
    }
    // A request only: the membership is not touched here, and a null view asks to take the videos
    // out of their views.
    emit move_videos_to_view_requested(videos, view);
}

// ---- Context menus ----------------------------------------------------------------------------

void ProjectPane::_show_context_menu(const QPoint &pos)
{
    // Held here until exec() returns, which is after the chosen action has run.
    std::unique_ptr<QMenu> menu = context_menu_for(tree_->itemAt(pos));
    if (menu)
        menu->exec(tree_->viewport()->mapToGlobal(pos));
}

std::vector<VideoPtr> ProjectPane::_videos_for_menu(const VideoPtr &clicked) const
{
    std::vector<VideoPtr> selected = get_selected_videos_only();
    // A right-click inside the selection means the whole selection; one outside it means the
    // clicked video alone. With a and b selected, clicking b gives both and clicking c gives just
    // c.
    const bool among = std::any_of(selected.begin(), selected.end(),
                                   [&](const VideoPtr &v) { return v->id == clicked->id; });
    return among ? selected : std::vector<VideoPtr>{clicked};
}

std::unique_ptr<QMenu> ProjectPane::context_menu_for(QTreeWidgetItem *item)
{
    if (!project_)
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    if (!item) {
        // The empty list says that videos are to be added without naming any yet, unlike a drop,
        // which brings its paths.
        menu->addAction(tr("\u2795 Add Videos..."), this, [this] { emit videos_added({}); });
        menu->addAction(tr("\U0001F4F9 Create Empty View\u2026"), this,
                        [this] { emit view_created_requested({}); });
    } else if (const VideoPtr video = item_video(item)) {
        _fill_video_menu(*menu, video);
    } else if (const ViewPtr view = item_view(item)) {
        _fill_view_menu(*menu, view);
    } else if (item_folder(item) == FOLDER_VIDEOS) {
        menu->addAction(tr("\u2795 Add Videos..."), this, [this] { emit videos_added({}); });
        // Counts all the project's videos, those in views included, so it can be larger than the
        // number in the folder's title. The action reads the list again when it is chosen.
        const std::size_t count = project_->videos.size();
        if (count > 0) {
            menu->addAction(tr("\U0001F50D Run Analysis on All (%1 videos)").arg(count), this,
                            [this] { emit run_analysis_requested(project_->videos); });
        }
    } else if (item_folder(item) == FOLDER_VIEWS) {
        menu->addAction(tr("\u2795 Create Empty View\u2026"), this,
                        [this] { emit view_created_requested({}); });
    }
    // The project row and the Events folder offer nothing, and an empty menu is not returned.
    if (menu->actions().isEmpty())
        return nullptr;
    return menu;
}

void ProjectPane::_fill_video_menu(QMenu &menu, const VideoPtr &clicked)
{
    // Moving and removing act on all targets; opening, analysing and showing in the file manager
    // act on the clicked video alone.
    const std::vector<VideoPtr> targets = _videos_for_menu(clicked);
    menu.addAction(tr("\u25B6 Open Video"), this,
                   [this, clicked] { emit video_selected(clicked); });
    menu.addAction(tr("\U0001F50D Run Analysis"), this,
                   [this, clicked] { emit run_analysis_requested({clicked}); });
    menu.addSeparator();

    QMenu *move = menu.addMenu(tr("\U0001F4F9 Move to View"));
    for (const ViewPtr &view : project_->views) {
        // A view's name is shown as it is, not read for a shortcut letter.
        const QString label = q(view->name).replace(QLatin1Char('&'), QLatin1String("&&"));
        // The lambdas keep their own copies, since the local list is gone by the time an entry is
        // chosen.
        move->addAction(label, this, [this, targets, view] {
            emit move_videos_to_view_requested(targets, view);
        });
    }
    if (!project_->views.empty())
        move->addSeparator();
    move->addAction(tr("\u2795 New View\u2026"), this,
                    [this, targets] { emit view_created_requested(targets); });
    QAction *leave = move->addAction(tr("\U0001F6AB Remove from View"), this, [this, targets] {
        emit move_videos_to_view_requested(targets, nullptr);
    });
    // Enabled as soon as one of the targets sits in a view, even if the others do not.
    leave->setEnabled(std::any_of(targets.begin(), targets.end(), [this](const VideoPtr &v) {
        return project_->get_view_for_video(v->id) != nullptr;
    }));

    menu.addAction(reveal_label(current_icon_platform()), this,
                   [this, clicked] { _show_in_file_manager(clicked); });
    menu.addSeparator();
    menu.addAction(tr("\U0001F5D1 Remove from Project"), this,
                   [this, targets] { _remove_videos(targets); });
}

void ProjectPane::_fill_view_menu(QMenu &menu, const ViewPtr &view)
{
    menu.addAction(tr("\u270F Rename View"), this, [this, view] {
        // The row is looked up when the entry is chosen, not captured, because a rebuild in
        // between would have deleted it.
        if (QTreeWidgetItem *item = find_view_item(view->id))
            tree_->editItem(item, 0);
    });
    const std::vector<VideoPtr> members = project_->get_videos_in_view(view->id);
    if (!members.empty()) {
        menu.addAction(tr("\U0001F50D Run Analysis on All in View (%1)").arg(members.size()), this,
                       [this, members] { emit run_analysis_requested(members); });
    }
    menu.addSeparator();
    menu.addAction(tr("\u2139 Show Camera Info"), this, [this, view] { _show_camera_info(view); });
    menu.addSeparator();
    // The flag says whether the view's videos are to be removed with it.
    menu.addAction(tr("\U0001F5D1 Remove View (keep videos)"), this,
                   [this, view] { emit remove_view_requested(view, false); });
    menu.addAction(tr("\U0001F5D1 Remove View and Remove Videos"), this,
                   [this, view] { emit remove_view_requested(view, true); });
}

void ProjectPane::_show_camera_info(const ViewPtr &view)
{
    const int count = project_ ? int(project_->get_videos_in_view(view->id).size()) : 0;
    QMessageBox::information(this, tr("Camera Info"), camera_info_text(*view, count));
}

// Only builds the command, so it can be made for any platform wherever the program runs. An empty
// path or a file that does not exist gives nothing to start.
std::optional<ProjectPane::RevealCommand> ProjectPane::reveal_command(const QString &path,
                                                                      IconPlatform platform)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return std::nullopt;
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    RevealCommand command;
    switch (platform) {
    case IconPlatform::Windows:
        command.program = QStringLiteral("explorer");
        // Only the path is quoted, as in /select,"C:\\clips\\a b.avi". Passed as an ordinary
        // argument, Qt would put the quotes around the whole of it when there is a space.
        command.native_arguments =
            QStringLiteral("/select,\"%1\"").arg(QDir::toNativeSeparators(absolute));
        break;
    case IconPlatform::MacOS:
        command.program = QStringLiteral("open");
        command.arguments = {QStringLiteral("-R"), absolute};
        break;
    case IconPlatform::Other:
        command.program = QStringLiteral("xdg-open");
        // xdg-open has no way to mark a file, so the folder is opened instead: "/clips/a.avi"
        // gives "/clips".
        command.arguments = {QFileInfo(absolute).absolutePath()};
        break;
    }
    return command;
}

QString ProjectPane::reveal_label(IconPlatform platform)
{
    switch (platform) {
    case IconPlatform::Windows:
        return tr("\U0001F4C2 Show in Explorer");
    case IconPlatform::MacOS:
        return tr("\U0001F4C2 Show in Finder");
    case IconPlatform::Other:
        break;
    }
    return tr("\U0001F4C2 Show in File Manager");
}

void ProjectPane::_show_in_file_manager(const VideoPtr &video)
{
    const auto command = reveal_command(q(video->path), current_icon_platform());
    // A file that is no longer there ends this quietly; just a launch that fails is logged.
    if (!command)
        return;
    if (!launcher_ || !launcher_(*command))
        logger()->warn("Could not start {} to show {}", command->program.toStdString(),
                       video->path);
}

void ProjectPane::_remove_videos(const std::vector<VideoPtr> &videos)
{
    if (!project_ || videos.empty())
        return;
    const QString title = videos.size() == 1 ? tr("Remove Video") : tr("Remove Videos");
    const QString text =
        videos.size() == 1
            ? tr("Remove '%1' from the project?\n\nThis will not delete the file from disk.")
                  .arg(q(videos.front()->name))
            : tr("Remove %1 videos from the project?\n\nThis will not delete the files from disk.")
                  .arg(videos.size());
    // "No" is the default button, so pressing Enter out of habit removes nothing.
    if (QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    for (const VideoPtr &video : videos) {
        // A video the project does not remove is passed over without a signal or log entry.
        if (!project_->remove_video(video->id))
            continue;
        emit video_removed(video);
        logger()->info("Removed video from project: {}", video->name);
    }
    // Once after the loop rather than per video; until then the tree still has rows for the
    // removed ones, also while video_removed is being handled.
    _rebuild();
    // Tells listeners to let go of the video they show, whatever the rebuild has selected.
    emit video_selected(nullptr);
}

} // namespace casemire::ui
