#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QString>
#include <QWidget>

#include "core/project.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace casemire::ui {

// One area of interest as the editor and the player work on it: the stored polygon plus its
// display colour and whether it is the one chosen in the list.
struct EditablePolygon
{
    std::string id;
    std::string name;
    // Normalised to 0..1 of the frame's width and height; values outside that range are kept
    // as they are (a vertex dragged past the picture's edge).
    std::vector<std::array<double, 2>> points;
    QColor color{0, 255, 0};
    bool selected = false;

    Polygon to_polygon_data() const;
    static EditablePolygon from_polygon_data(const Polygon &polygon, const QColor &color);
    // Vertices in frame pixels, each coordinate scaled and truncated toward zero.
    std::vector<QPoint> get_absolute_points(int frame_width, int frame_height) const;
};

// The editor and the player share these objects: the player's live preview of a dragged vertex
// writes into the editor's own polygon, so both always show the same shape.
using EditablePolygonPtr = std::shared_ptr<EditablePolygon>;

// The colour cycle; the n-th polygon since the last reset takes entry n modulo its size.
inline const std::array<QColor, 8> POLYGON_COLORS{
    QColor(0, 255, 0),   QColor(255, 0, 0),   QColor(0, 0, 255),   QColor(255, 255, 0),
    QColor(255, 0, 255), QColor(0, 255, 255), QColor(255, 128, 0), QColor(128, 0, 255),
};

// The list of areas of interest with its buttons. It only reports what the user asked for; the
// editor owns the polygons and tells the pane which mode to show.
class PolygonListPane : public QWidget
{
    Q_OBJECT

public:
    enum class Mode { Normal, Drawing, Editing };

    explicit PolygonListPane(QWidget *parent = nullptr);

    // Rebuilds the rows from `polygons`, keeping the row of `current_id` current when it is
    // still there.
    void refresh(const std::vector<EditablePolygonPtr> &polygons,
                 const std::optional<std::string> &current_id);
    // Makes the row of `id` current (which reports it as selected).
    void select_polygon(const std::string &id);
    void set_mode(Mode mode);
    Mode mode() const { return mode_; }
    // Whether there is anything to draw an area on (a video or a view shown): without it "+ Add"
    // stays disabled.
    void set_can_add(bool can_add);
    // "dark" or "light": the rows' text colours follow the list background of that theme.
    void set_theme(const QString &theme);
    const QString &theme() const { return theme_; }

    // The text colour of a row of a polygon drawn in `color` on `background`: the polygon's own
    // colour when it reads (a contrast of at least 4.5:1), else the same hue darkened on a light
    // background or lightened on a dark one until it does.
    static QColor readable_row_color(const QColor &color, const QColor &background);
    // The list backgrounds of the two style sheets (resources/styles).
    inline static const QColor DARK_LIST_BACKGROUND{0x17, 0x1a, 0x1f};
    inline static const QColor LIGHT_LIST_BACKGROUND{0xff, 0xff, 0xff};

    QListWidget *list() const { return list_; }
    QPushButton *add_button() const { return add_button_; }
    QPushButton *edit_button() const { return edit_button_; }
    QPushButton *rename_button() const { return rename_button_; }
    QPushButton *delete_button() const { return delete_button_; }
    QPushButton *done_button() const { return done_button_; }
    QLabel *help_label() const { return help_label_; }

    static constexpr const char *ROW_SYMBOL = "\U0001F537 ";

signals:
    void polygon_selected(const QString &polygon_id);
    void polygon_renamed(const QString &polygon_id, const QString &new_name);
    void polygon_deleted(const QString &polygon_id);
    void add_polygon_clicked();
    void edit_polygon_clicked(const QString &polygon_id);
    void done_editing_clicked();

private:
    void _on_current_row_changed(int row);
    void _on_rename();
    void _on_delete();
    void _update_buttons();
    void _color_rows();
    QString _current_id() const;

    QListWidget *list_ = nullptr;
    QPushButton *add_button_ = nullptr;
    QPushButton *edit_button_ = nullptr;
    QPushButton *rename_button_ = nullptr;
    QPushButton *delete_button_ = nullptr;
    QPushButton *done_button_ = nullptr;
    QLabel *help_label_ = nullptr;
    Mode mode_ = Mode::Normal;
    bool can_add_ = true;
    QString theme_ = QStringLiteral("dark");
};

// The "Areas of Interest" pane: the working set of polygons of the current edit target (a video
// or a view) and the drawing and vertex-editing modes. The player reports clicks and vertex
// gestures in frame pixels; the editor normalises them by the frame size and publishes every
// change as the whole list of polygons.
class PolygonEditor : public QWidget
{
    Q_OBJECT

public:
    explicit PolygonEditor(QWidget *parent = nullptr);

    void set_frame_size(int width, int height);
    // Replaces the working set without emitting anything; colours restart at the first entry.
    // The areas shown are then those of an edit target, so new ones can be drawn.
    void set_polygons(const std::vector<Polygon> &polygons);
    std::vector<Polygon> get_polygons() const;
    // The editor's own objects, not copies (see EditablePolygonPtr).
    std::vector<EditablePolygonPtr> get_editable_polygons() const;

    // Enters drawing mode; refused (false) while there is no edit target (after clear()).
    bool start_add_polygon();
    // (x, y) in frame pixels; ignored unless drawing with a known frame size.
    void add_point(double x, double y);
    // Ends drawing; true when a polygon of at least three points was added.
    bool finish_polygon();
    void cancel_drawing();
    const std::vector<std::array<double, 2>> &get_current_drawing_points() const
    {
        return current_drawing_points_;
    }

    void finish_editing();
    void update_polygon_point(const QString &polygon_id, int index, double x, double y);
    // False when the polygon is unknown, has three or fewer vertices, or the index is invalid.
    bool delete_polygon_point(const QString &polygon_id, int index);
    // Inserts right after vertex `after_index`; after the last one means on the closing edge.
    void insert_polygon_point(const QString &polygon_id, int after_index, double x, double y);
    EditablePolygonPtr get_editing_polygon() const;

    // Empties everything and leaves both modes, without emitting: nothing is being edited, so
    // nothing can be drawn until set_polygons() shows the areas of a video or a view again.
    void clear();

    bool is_drawing() const { return is_drawing_; }
    bool is_editing() const { return is_editing_; }
    const std::optional<std::string> &selected_polygon_id() const { return selected_polygon_id_; }
    const std::optional<std::string> &editing_polygon_id() const { return editing_polygon_id_; }
    int frame_width() const { return frame_width_; }
    int frame_height() const { return frame_height_; }
    PolygonListPane *list_pane() const { return list_pane_; }
    // Whose areas are being edited ("View 'Gate': all its 3 videos", "Video 'a.avi' only"); the
    // window sets it with every selection.
    void set_scope(const QString &text);
    QLabel *scope_label() const { return scope_label_; }

signals:
    void polygons_changed(const std::vector<casemire::Polygon> &polygons);
    void drawing_mode_changed(bool drawing);
    void editing_mode_changed(bool editing, const QString &polygon_id);

private:
    void _on_polygon_selected(const QString &polygon_id);
    void _on_polygon_renamed(const QString &polygon_id, const QString &new_name);
    void _on_polygon_deleted(const QString &polygon_id);
    void _on_edit_polygon(const QString &polygon_id);
    void _refresh_list();
    void _emit_changed();
    QColor _next_color();
    EditablePolygonPtr _find(const QString &polygon_id) const;
    bool _frame_size_known() const { return frame_width_ > 0 && frame_height_ > 0; }

    // Insertion order is the order of the list and of the published polygons.
    std::vector<EditablePolygonPtr> polygons_;
    std::optional<std::string> selected_polygon_id_;
    bool is_drawing_ = false;
    bool is_editing_ = false;
    // Whether the areas shown belong to an edit target (see clear()).
    bool has_target_ = true;
    std::optional<std::string> editing_polygon_id_;
    std::vector<std::array<double, 2>> current_drawing_points_;
    int color_index_ = 0;
    int frame_width_ = 0;
    int frame_height_ = 0;

    PolygonListPane *list_pane_ = nullptr;
    QLabel *scope_label_ = nullptr;
};

} // namespace casemire::ui
