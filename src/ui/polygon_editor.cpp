/*
 * Keeps a set of named polygons over a video picture and lets the user draw, reshape, rename and
 * delete them from a list. The list pane changes no polygon itself: its rows carry copies of name,
 * id and colour, and its signals send an id to the editor, which changes its own vector, rebuilds
 * the rows from it and publishes the whole set through polygons_changed. Points arrive in picture
 * pixels and are stored as fractions of the frame, so set_frame_size must come before any point is
 * added or moved, and set_polygons before a drawing can start. Drawing and vertex editing are
 * separate modes, each announced by a signal when it starts and ends.
 */
#include "ui/polygon_editor.h"

#include <algorithm>
#include <cmath>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/identity.h"
#include "ui/edit_scope_label.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

auto logger()
{
    // Made on the first call and shared by later ones, so nothing is logged or set up during
    // static initialisation.
    static auto l = logging::get_logger("ui.polygon_editor");
    return l;
}

// Rows are found by this id and not by their text or position, because two polygons may carry the
// same name and refresh rebuilds the rows.
constexpr int ID_ROLE = Qt::UserRole;
// The polygon's own colour, from which the row's text colour is made for the theme.
constexpr int COLOR_ROLE = Qt::UserRole + 1;

// Relative luminance of an sRGB colour (WCAG 2).
double luminance(const QColor &c)
{
    // Undoes the sRGB transfer curve so that the weighted sum works on linear light: a channel of
    // 0.5 becomes about 0.214, not 0.5. The weights add up to 1, so black gives 0 and white gives
    // 1.
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The larger luminance goes on top, so the order of the arguments does not matter. The result runs
// from 1 for equal luminance to 21 for black and white (1.05 / 0.05).
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString row_symbol()
{
    return QString::fromUtf8(PolygonListPane::ROW_SYMBOL);
}

// The polygon's name as its row shows it, without the leading symbol.
QString name_of_row(const QListWidgetItem *item)
{
    // Undoes the prefix that refresh puts before the name. Only one symbol at the start is
    // removed, so a name that itself contains the symbol keeps it.
    QString text = item->text();
    if (text.startsWith(row_symbol()))
        text.remove(0, row_symbol().size());
    return text;
}

} // namespace

// ---- EditablePolygon ----------------------------------------------------------------------------

Polygon EditablePolygon::to_polygon_data() const
{
    // Colour and selection stay behind: they belong to the display, and set_polygons hands out
    // colours afresh when the data comes back.
    Polygon polygon;
    polygon.id = id;
    polygon.name = name;
    polygon.points = points;
    return polygon;
}

EditablePolygon EditablePolygon::from_polygon_data(const Polygon &polygon, const QColor &color)
{
    EditablePolygon editable;
    editable.id = polygon.id;
    editable.name = polygon.name;
    editable.points = polygon.points;
    editable.color = color;
    return editable;
}

std::vector<QPoint> EditablePolygon::get_absolute_points(int frame_width, int frame_height) const
{
    // The cast drops the fraction instead of rounding: x = 0.333 in a frame 1920 wide is 639.36
    // and becomes 639.
    std::vector<QPoint> absolute;
    absolute.reserve(points.size());
    for (const auto &[x, y] : points)
        absolute.emplace_back(static_cast<int>(x * frame_width),
                              static_cast<int>(y * frame_height));
    return absolute;
}

// ---- PolygonListPane ----------------------------------------------------------------------------

PolygonListPane::PolygonListPane(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);

    auto *heading = new QLabel(tr("Areas of Interest"), this);
    heading->setStyleSheet(QStringLiteral("font-weight: bold; padding: 2px;"));
    layout->addWidget(heading);

    list_ = new QListWidget(this);
    layout->addWidget(list_, 1);

    // Two rows of two, so the pane fits the left column of a small screen.
    auto *buttons = new QGridLayout();
    buttons->setSpacing(4);
    add_button_ = new QPushButton(tr("+ Add"), this);
    add_button_->setToolTip(tr("Click here, then draw on video"));
    edit_button_ = new QPushButton(tr("Edit"), this);
    edit_button_->setToolTip(tr("Edit polygon vertices"));
    rename_button_ = new QPushButton(tr("Rename"), this);
    delete_button_ = new QPushButton(tr("Delete"), this);
    int place = 0;
    for (QPushButton *button : {add_button_, edit_button_, rename_button_, delete_button_}) {
        // Fills the grid row by row: place 0 and 1 (Add, Edit) go to row 0, place 2 and 3 (Rename,
        // Delete) to row 1.
        buttons->addWidget(button, place / 2, place % 2);
        ++place;
    }
    layout->addLayout(buttons);

    done_button_ = new QPushButton(tr("\u2713 Done Editing"), this);
    done_button_->setToolTip(tr("Finish editing polygon (Enter or Escape)"));
    done_button_->setStyleSheet(QStringLiteral(
        "background-color: #4CAF50; color: white; font-weight: bold; padding: 6px;"));
    layout->addWidget(done_button_);

    help_label_ = new QLabel(this);
    help_label_->setWordWrap(true);
    help_label_->setStyleSheet(QStringLiteral("color: grey; font-size: 10px;"));
    layout->addWidget(help_label_);

    connect(list_, &QListWidget::currentRowChanged, this,
            &PolygonListPane::_on_current_row_changed);
    // The pane does not look at its mode here; the editor's _on_edit_polygon decides, and ignores
    // the request while a drawing is in progress.
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        emit edit_polygon_clicked(item->data(ID_ROLE).toString());
    });
    connect(add_button_, &QPushButton::clicked, this, &PolygonListPane::add_polygon_clicked);
    connect(edit_button_, &QPushButton::clicked, this, [this] {
        const QString id = _current_id();
        if (!id.isEmpty())
            emit edit_polygon_clicked(id);
    });
    connect(rename_button_, &QPushButton::clicked, this, &PolygonListPane::_on_rename);
    connect(delete_button_, &QPushButton::clicked, this, &PolygonListPane::_on_delete);
    connect(done_button_, &QPushButton::clicked, this, &PolygonListPane::done_editing_clicked);

    // Has to come last: it writes to the help label and to all five buttons, which must exist by
    // then.
    set_mode(Mode::Normal);
}

void PolygonListPane::refresh(const std::vector<EditablePolygonPtr> &polygons,
                              const std::optional<std::string> &current_id)
{
    {
        // Rebuilding the rows passes through "no current row"; that is not the user's choice.
        const QSignalBlocker blocker(list_);
        list_->clear();
        for (const EditablePolygonPtr &polygon : polygons) {
            // Passing the list to the constructor appends the row and gives the list ownership, so
            // the clear above deletes the old items and nobody else may keep pointers to them.
            auto *item =
                new QListWidgetItem(row_symbol() + QString::fromStdString(polygon->name), list_);
            item->setData(ID_ROLE, QString::fromStdString(polygon->id));
            item->setData(COLOR_ROLE, polygon->color);
        }
        // Runs after the loop because it reads each row's colour back from COLOR_ROLE.
        _color_rows();
        // Starts from no current row, so a missing current_id, or one that matches no row, leaves
        // nothing chosen.
        list_->setCurrentRow(-1);
        if (current_id) {
            const QString wanted = QString::fromStdString(*current_id);
            for (int row = 0; row < list_->count(); ++row) {
                if (list_->item(row)->data(ID_ROLE).toString() == wanted) {
                    list_->setCurrentRow(row);
                    break;
                }
            }
        }
    }
    // Needed as a direct call: the blocker held back currentRowChanged, which would otherwise have
    // updated the buttons for the new current row.
    _update_buttons();
}

void PolygonListPane::set_theme(const QString &theme)
{
    theme_ = theme.compare(QLatin1String("light"), Qt::CaseInsensitive) == 0
                 ? QStringLiteral("light")
                 : QStringLiteral("dark");
    // Shades are computed again from the stored original colours, so switching themes back and
    // forth does not wear the colours down.
    _color_rows();
}

// Returns the colour unchanged when it already reaches the contrast of 4.5. Otherwise it darkens
// the colour on a light background and lightens it on a dark one until it does. Yellow on white
// starts at about 1.07; step 10 gives about 4.2, still too little, and step 11 (t = 0.55) gives
// about 5.0, so the row gets yellow at 45 % brightness.
QColor PolygonListPane::readable_row_color(const QColor &color, const QColor &background)
{
    constexpr double READABLE = 4.5;
    const bool light_background = luminance(background) > 0.5;
    const QColor target = light_background ? QColor(Qt::black) : QColor(Qt::white);
    QColor shade = color;
    // Moved towards black or white in small steps: the hue stays recognisable as the one drawn
    // on the picture, only as dark or light as the background needs.
    for (int step = 1; step <= 20 && contrast(shade, background) < READABLE; ++step) {
        // Each step blends from the original colour, not from the last shade, so the steps are
        // even. At step 20 t is 1 and the shade is plain black or white, which bounds the loop.
        const double t = step / 20.0;
        shade = QColor::fromRgbF(float(color.redF() + (target.redF() - color.redF()) * t),
                                 float(color.greenF() + (target.greenF() - color.greenF()) * t),
                                 float(color.blueF() + (target.blueF() - color.blueF()) * t));
    }
    return shade;
}

void PolygonListPane::_color_rows()
{
    // Pure green or yellow on the light theme's white list (or blue on the dark one) would
    // hardly read.
    const QColor background =
        theme_ == QLatin1String("light") ? LIGHT_LIST_BACKGROUND : DARK_LIST_BACKGROUND;
    for (int row = 0; row < list_->count(); ++row) {
        QListWidgetItem *item = list_->item(row);
        item->setForeground(readable_row_color(item->data(COLOR_ROLE).value<QColor>(), background));
    }
}

void PolygonListPane::select_polygon(const std::string &id)
{
    const QString wanted = QString::fromStdString(id);
    for (int row = 0; row < list_->count(); ++row) {
        if (list_->item(row)->data(ID_ROLE).toString() == wanted) {
            // Setting the row that is already current emits no currentRowChanged, so the handler
            // is called directly. That way polygon_selected goes out in both cases. An id without
            // a row does nothing.
            if (list_->currentRow() == row)
                _on_current_row_changed(row);
            else
                list_->setCurrentRow(row);
            return;
        }
    }
}

void PolygonListPane::set_mode(Mode mode)
{
    // Changes only the help text and the buttons and emits nothing; the editor owns the real mode
    // and announces it itself.
    mode_ = mode;
    switch (mode) {
    case Mode::Normal:
        help_label_->setText(tr("Click 'Add' to draw a polygon on the video"));
        break;
    case Mode::Drawing:
        help_label_->setText(tr("Left-click to add points, Right-click to finish"));
        break;
    case Mode::Editing:
        help_label_->setText(
            tr("Drag points to move, Right-click to delete, Double-click edge to add"));
        break;
    }
    _update_buttons();
}

void PolygonListPane::_update_buttons()
{
    // The button states follow from the mode, can_add_ and whether a row is current, so this has
    // to run after a change to any of the three.
    const bool has_row = list_->currentItem() != nullptr;
    switch (mode_) {
    case Mode::Normal:
        add_button_->setEnabled(can_add_);
        edit_button_->setEnabled(has_row);
        rename_button_->setEnabled(has_row);
        delete_button_->setEnabled(has_row);
        done_button_->setVisible(false);
        break;
    case Mode::Drawing:
        add_button_->setEnabled(false);
        edit_button_->setEnabled(false);
        // Rename and Delete stay usable for the current row during a drawing, since they touch
        // finished polygons and not the points being collected.
        rename_button_->setEnabled(has_row);
        delete_button_->setEnabled(has_row);
        done_button_->setVisible(false);
        break;
    case Mode::Editing:
        add_button_->setEnabled(false);
        edit_button_->setEnabled(false);
        rename_button_->setEnabled(false);
        delete_button_->setEnabled(false);
        done_button_->setVisible(true);
        break;
    }
}

void PolygonListPane::set_can_add(bool can_add)
{
    // Kept as a member because it counts only in Normal mode: set during drawing or editing, it
    // takes effect when set_mode returns to Normal.
    can_add_ = can_add;
    _update_buttons();
}

QString PolygonListPane::_current_id() const
{
    const QListWidgetItem *item = list_->currentItem();
    // An empty string stands for "no current row", which the Edit button's handler checks before
    // it emits.
    return item ? item->data(ID_ROLE).toString() : QString();
}

void PolygonListPane::_on_current_row_changed(int row)
{
    // The view can make a row current without selecting it (on gaining focus); the row that
    // the buttons act on must also look chosen.
    if (row >= 0 && !list_->item(row)->isSelected()) {
        // Silences only the list's own signals. The selection model still reports the change to
        // the view, so the row is drawn as selected.
        const QSignalBlocker blocker(list_);
        list_->selectionModel()->select(list_->model()->index(row, 0),
                                        QItemSelectionModel::ClearAndSelect);
    }
    // Runs for row -1 too, which means no row is current: the buttons go off, but no
    // polygon_selected is emitted.
    _update_buttons();
    if (row >= 0)
        emit polygon_selected(_current_id());
}

void PolygonListPane::_on_rename()
{
    const QListWidgetItem *item = list_->currentItem();
    if (!item)
        return;
    // The id is copied before the dialog opens. The dialog runs its own event loop, in which a
    // refresh could delete the item, so the item is not touched after it closes.
    const QString id = item->data(ID_ROLE).toString();
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("Rename Polygon"), tr("Enter new name:"),
                                               QLineEdit::Normal, name_of_row(item), &ok);
    if (!ok || text.trimmed().isEmpty())
        return;
    // The row keeps its old text here; it changes when the editor accepts the name and refreshes
    // the list.
    emit polygon_renamed(id, text.trimmed());
}

void PolygonListPane::_on_delete()
{
    const QListWidgetItem *item = list_->currentItem();
    if (!item)
        return;
    const QString id = item->data(ID_ROLE).toString();
    // No is the default button, so pressing Enter by reflex does not delete. As in renaming, the
    // id is copied before the dialog opens.
    const auto answer = QMessageBox::question(this, tr("Delete Polygon"),
                                              tr("Delete polygon '%1'?").arg(name_of_row(item)),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        emit polygon_deleted(id);
}

// ---- PolygonEditor ------------------------------------------------------------------------------

PolygonEditor::PolygonEditor(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_pane_ = new PolygonListPane(this);
    layout->addWidget(list_pane_);
    // Under the pane's heading, as in the analytics pane.
    scope_label_ = make_scope_label(list_pane_);
    // Index 0 is the heading, so index 1 puts the label between it and the list. The cast relies
    // on the pane's constructor using a QVBoxLayout; another layout there has to be matched here.
    static_cast<QVBoxLayout *>(list_pane_->layout())->insertWidget(1, scope_label_);

    connect(list_pane_, &PolygonListPane::polygon_selected, this,
            &PolygonEditor::_on_polygon_selected);
    connect(list_pane_, &PolygonListPane::polygon_renamed, this,
            &PolygonEditor::_on_polygon_renamed);
    connect(list_pane_, &PolygonListPane::polygon_deleted, this,
            &PolygonEditor::_on_polygon_deleted);
    connect(list_pane_, &PolygonListPane::add_polygon_clicked, this,
            &PolygonEditor::start_add_polygon);
    connect(list_pane_, &PolygonListPane::edit_polygon_clicked, this,
            &PolygonEditor::_on_edit_polygon);
    connect(list_pane_, &PolygonListPane::done_editing_clicked, this,
            &PolygonEditor::finish_editing);
}

void PolygonEditor::set_scope(const QString &text)
{
    scope_label_->setText(text);
    scope_label_->setVisible(!text.isEmpty());
}

void PolygonEditor::set_frame_size(int width, int height)
{
    // Existing polygons need no update because their points are fractions; only the conversion of
    // later pixel positions uses the new size.
    frame_width_ = width;
    frame_height_ = height;
}

void PolygonEditor::set_polygons(const std::vector<Polygon> &polygons)
{
    // Having been given a set, even an empty one, is what allows drawing; clear takes that
    // permission away again.
    has_target_ = true;
    list_pane_->set_can_add(true);
    polygons_.clear();
    // Restarting the colour order gives the same list of polygons the same colours each time it is
    // loaded. polygons_changed is not emitted from here, since the set came from the caller.
    color_index_ = 0;
    for (const Polygon &polygon : polygons)
        polygons_.push_back(std::make_shared<EditablePolygon>(
            EditablePolygon::from_polygon_data(polygon, _next_color())));
    // A selection survives only if its polygon is still part of the new set.
    if (selected_polygon_id_) {
        // The polygons are new objects, so the flag has to be set again. The refresh below selects
        // the row with signals blocked, so _on_polygon_selected will not do it.
        if (EditablePolygonPtr kept = _find(QString::fromStdString(*selected_polygon_id_)))
            kept->selected = true;
        else
            selected_polygon_id_.reset();
    }
    _refresh_list();
}

std::vector<Polygon> PolygonEditor::get_polygons() const
{
    std::vector<Polygon> out;
    out.reserve(polygons_.size());
    for (const EditablePolygonPtr &polygon : polygons_)
        out.push_back(polygon->to_polygon_data());
    return out;
}

std::vector<EditablePolygonPtr> PolygonEditor::get_editable_polygons() const
{
    // The vector is a copy but its pointers lead to the editor's own polygons: later edits show
    // through them, and a write through them changes the editor's data without polygons_changed.
    return polygons_;
}

bool PolygonEditor::start_add_polygon()
{
    // With no video or view shown a drawing would have nowhere to go, and the player would stay
    // in drawing mode over its idle picture.
    if (!has_target_)
        return false;
    // Drawing and vertex editing both take the player's clicks; with both on, a click meant
    // as a new point would grab a vertex instead.
    finish_editing();
    is_drawing_ = true;
    // Starting again in the middle of a drawing throws away the points collected so far.
    current_drawing_points_.clear();
    list_pane_->set_mode(PolygonListPane::Mode::Drawing);
    emit drawing_mode_changed(true);
    return true;
}

void PolygonEditor::add_point(double x, double y)
{
    if (!is_drawing_ || !_frame_size_known())
        return;
    // A point at x = 480 in a frame 1920 wide is stored as 0.25. The check above also keeps an
    // unknown frame size out of the division.
    current_drawing_points_.push_back({x / frame_width_, y / frame_height_});
}

bool PolygonEditor::finish_polygon()
{
    if (!is_drawing_)
        return false;
    // The mode ends and is announced before the points are counted, so the player leaves drawing
    // mode even when there are too few for an area. Two points end the drawing, create nothing and
    // return false.
    is_drawing_ = false;
    list_pane_->set_mode(PolygonListPane::Mode::Normal);
    emit drawing_mode_changed(false);

    if (current_drawing_points_.size() < 3) {
        current_drawing_points_.clear();
        return false;
    }

    auto polygon = std::make_shared<EditablePolygon>();
    polygon->id = new_uuid();
    // Numbered from the current count, so the third polygon in the set becomes "Area 3". The name
    // is only a label; the id is what identifies the polygon.
    polygon->name = "Area " + std::to_string(polygons_.size() + 1);
    polygon->points = current_drawing_points_;
    polygon->color = _next_color();
    polygons_.push_back(polygon);
    // The row must exist before select_polygon can find it. That call comes back through
    // polygon_selected to _on_polygon_selected, which records the new polygon as the selected one.
    _refresh_list();
    list_pane_->select_polygon(polygon->id);
    logger()->info("Polygon created: {} ({} points)", polygon->name, polygon->points.size());
    _emit_changed();
    current_drawing_points_.clear();
    return true;
}

void PolygonEditor::cancel_drawing()
{
    // The finished polygons are untouched, so only the mode change is announced and
    // polygons_changed is not sent.
    is_drawing_ = false;
    current_drawing_points_.clear();
    list_pane_->set_mode(PolygonListPane::Mode::Normal);
    emit drawing_mode_changed(false);
}

void PolygonEditor::finish_editing()
{
    // Lets callers such as start_add_polygon call this without asking for the mode first, and
    // without a needless signal. There is nothing to save on leaving, as each vertex change was
    // stored and published when it was made.
    if (!is_editing_)
        return;
    is_editing_ = false;
    editing_polygon_id_.reset();
    list_pane_->set_mode(is_drawing_ ? PolygonListPane::Mode::Drawing
                                     : PolygonListPane::Mode::Normal);
    emit editing_mode_changed(false, QString());
}

void PolygonEditor::update_polygon_point(const QString &polygon_id, int index, double x, double y)
{
    const EditablePolygonPtr polygon = _find(polygon_id);
    // An unknown polygon, an unknown frame size or an index outside the points is ignored without
    // a signal. The test for a negative index has to stay, as the index goes straight into the
    // vector below.
    if (!polygon || !_frame_size_known() || index < 0 ||
        index >= static_cast<int>(polygon->points.size()))
        return;
    polygon->points[index] = {x / frame_width_, y / frame_height_};
    _emit_changed();
}

bool PolygonEditor::delete_polygon_point(const QString &polygon_id, int index)
{
    const EditablePolygonPtr polygon = _find(polygon_id);
    // Three points are the least an area can have, the same limit as in finish_polygon: a point
    // can be taken from four, but not from three.
    if (!polygon || polygon->points.size() <= 3 || index < 0 ||
        index >= static_cast<int>(polygon->points.size()))
        return false;
    polygon->points.erase(polygon->points.begin() + index);
    _emit_changed();
    return true;
}

void PolygonEditor::insert_polygon_point(const QString &polygon_id, int after_index, double x,
                                         double y)
{
    const EditablePolygonPtr polygon = _find(polygon_id);
    if (!polygon || !_frame_size_known() || after_index < 0 ||
        after_index >= static_cast<int>(polygon->points.size()))
        return;
    // The new point takes the place after after_index: with four points and after_index 1 it
    // becomes point 2, and the old points 2 and 3 become 3 and 4. With after_index 3 it goes to
    // the end, on the edge that leads back to the first point.
    polygon->points.insert(polygon->points.begin() + after_index + 1,
                           {x / frame_width_, y / frame_height_});
    _emit_changed();
}

EditablePolygonPtr PolygonEditor::get_editing_polygon() const
{
    // Null also comes back when an id is set but its polygon is no longer in the set, because
    // _find returns null then; callers have to check.
    if (!is_editing_ || !editing_polygon_id_)
        return nullptr;
    return _find(QString::fromStdString(*editing_polygon_id_));
}

void PolygonEditor::clear()
{
    // Remembered here because the members are reset first and the signals go out last, so a
    // receiver that asks the editor for its state already finds it empty and in no mode.
    const bool was_drawing = is_drawing_;
    const bool was_editing = is_editing_;
    polygons_.clear();
    current_drawing_points_.clear();
    is_drawing_ = false;
    is_editing_ = false;
    editing_polygon_id_.reset();
    selected_polygon_id_.reset();
    color_index_ = 0;
    has_target_ = false;
    list_pane_->set_can_add(false);
    list_pane_->set_mode(PolygonListPane::Mode::Normal);
    _refresh_list();
    // The polygons go without a word (publishing an empty list would wipe the edit target),
    // but the player has to learn that the mode it was switched into has ended.
    if (was_drawing)
        emit drawing_mode_changed(false);
    if (was_editing)
        emit editing_mode_changed(false, QString());
}

void PolygonEditor::_on_polygon_selected(const QString &polygon_id)
{
    // The old flag is cleared before the new one is set, so choosing the same polygon again leaves
    // it selected. An id that is not in the set ends with no selection.
    if (selected_polygon_id_)
        if (EditablePolygonPtr previous = _find(QString::fromStdString(*selected_polygon_id_)))
            previous->selected = false;
    const EditablePolygonPtr polygon = _find(polygon_id);
    if (!polygon) {
        selected_polygon_id_.reset();
        return;
    }
    polygon->selected = true;
    selected_polygon_id_ = polygon->id;
}

void PolygonEditor::_on_polygon_renamed(const QString &polygon_id, const QString &new_name)
{
    const QString trimmed = new_name.trimmed();
    const EditablePolygonPtr polygon = _find(polygon_id);
    if (!polygon || trimmed.isEmpty())
        return;
    polygon->name = trimmed.toStdString();
    // The row holds a copy of the name, so the list has to be rebuilt to show the new one. The
    // selected id goes along, and the same row stays current if it was the selected one.
    _refresh_list();
    _emit_changed();
}

void PolygonEditor::_on_polygon_deleted(const QString &polygon_id)
{
    const auto it = std::find_if(polygons_.begin(), polygons_.end(),
                                 [&](const auto &p) { return p->id == polygon_id.toStdString(); });
    if (it == polygons_.end())
        return;
    // The list keeps the edit buttons off while editing, so the edited polygon is never the one
    // that goes; should it be, editing ends with it rather than pointing at nothing.
    if (editing_polygon_id_ && *editing_polygon_id_ == (*it)->id)
        finish_editing();
    polygons_.erase(it);
    // Whichever polygon goes, the selection is dropped, so the refreshed list has no current row
    // and Edit, Rename and Delete go off until a row is chosen.
    selected_polygon_id_.reset();
    _refresh_list();
    _emit_changed();
}

void PolygonEditor::_on_edit_polygon(const QString &polygon_id)
{
    // A double-click on a row while drawing would otherwise put the player into both modes.
    if (is_drawing_)
        return;
    const EditablePolygonPtr polygon = _find(polygon_id);
    if (!polygon)
        return;
    // When another polygon is already being edited, this moves the editing over to the new one and
    // emits editing_mode_changed(true) again, with no false in between.
    is_editing_ = true;
    editing_polygon_id_ = polygon->id;
    list_pane_->set_mode(PolygonListPane::Mode::Editing);
    emit editing_mode_changed(true, polygon_id);
}

void PolygonEditor::_refresh_list()
{
    list_pane_->refresh(polygons_, selected_polygon_id_);
}

void PolygonEditor::_emit_changed()
{
    // Sends copies of the whole set, not just the changed polygon, so a receiver can replace what
    // it holds.
    emit polygons_changed(get_polygons());
}

QColor PolygonEditor::_next_color()
{
    // Starts over at the first colour when the palette is used up. The index does not go back on a
    // deletion, so the next polygon takes the following colour rather than the freed one.
    const QColor color = POLYGON_COLORS[color_index_ % POLYGON_COLORS.size()];
    ++color_index_;
    return color;
}

EditablePolygonPtr PolygonEditor::_find(const QString &polygon_id) const
{
    const std::string id = polygon_id.toStdString();
    const auto it = std::find_if(polygons_.begin(), polygons_.end(),
                                 [&](const auto &p) { return p->id == id; });
    // Null means the id is unknown, for instance when a signal refers to a polygon that has since
    // gone.
    return it == polygons_.end() ? nullptr : *it;
}

} // namespace casemire::ui
